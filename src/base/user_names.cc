/*
 * Looks up ids in a local buffer, copying the name out before that buffer goes.
 */
#include "base/user_names.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace ostrel {

std::string UserNameOf(uid_t uid) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  // An unknown id can return 0 with res null, so both are tested.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_name != nullptr) {
    return res->pw_name;
  }
  return "";
}

std::string GroupNameOf(gid_t gid) {
  struct group gr, *res = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->gr_name != nullptr) {
    return res->gr_name;
  }
  return "";
}

}  // namespace ostrel
