/*
 * Judges a stat result and words the refusal. The owner is tested before the write bits, so
 * something failing both is reported only for its owner. A uid without a name is shown by its
 * number, in the message and in the suggested chown alike.
 */
#include "base/owner_check.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/user_names.h"

namespace ostrel {
namespace {

// The user's name, for the chown the fix suggests; the uid when it has none.
std::string UserName(uid_t uid) {
  std::string name = UserNameOf(uid);
  return name.empty() ? std::to_string(uid) : name;
}

}  // namespace

std::string OwnerText(uid_t uid) {
  const std::string name = UserName(uid);
  const std::string number = std::to_string(uid);
  // UserName fell back to the number; this avoids "2001 (uid 2001)".
  if (name == number) return "uid " + number;
  return name + " (uid " + number + ")";
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits: 0100644 prints as "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool OwnedByAnother(const struct stat& st) { return st.st_uid != ::geteuid() && st.st_uid != 0; }

Status CheckOwnedByUser(const struct stat& st, std::string_view what, const std::string& path) {
  const std::string head = "refusing " + std::string(what) + " " + path + ": ";
  if (OwnedByAnother(st)) {
    const uid_t me = ::geteuid();
    const std::string recursive = S_ISDIR(st.st_mode) ? "-R " : "";
    return Status::Error(head + "it belongs to " + OwnerText(st.st_uid) + " (mode " +
                         ModeText(st.st_mode) + "), not to you (" + OwnerText(me) +
                         "); if it is yours: chown " + recursive + UserName(me) + " " + path +
                         ", otherwise move it away");
  }
  // Reached for root's files too; 0644 passes, while 0664 has the group bit 0020 and fails.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::Error(head + "group or others can write to it (owner " + OwnerText(st.st_uid) +
                         ", mode " + ModeText(st.st_mode) + "); chmod go-w " + path);
  }
  return Status::OK();
}

}  // namespace ostrel
