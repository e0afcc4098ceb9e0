#include "state/appdir.h"

#include <cstdlib>

#include "base/base64.h"
#include "local/digest.h"

namespace ostrel {

namespace {

std::string_view Home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string AppDirOf(std::string_view home) { return JoinPath({home, ".ostrel"}); }

}  // namespace

std::string AppDir() { return AppDirOf(Home()); }

std::string MputDir() { return JoinPath({AppDir(), "mput"}); }
std::string SyncDir() { return JoinPath({AppDir(), "sync"}); }
std::string MdownloadDir() { return JoinPath({AppDir(), "mdownload"}); }
std::string LockDir() {
  // Asked for every archive an upload locks: each thread keeps the last
  // answer with the home it was computed from.
  thread_local std::string home, dir;
  thread_local bool known = false;
  const std::string_view now_home = Home();
  if (!known || home != now_home) {
    home.assign(now_home);
    dir = JoinPath({AppDirOf(home), "lock"});
    known = true;
  }
  return dir;
}

std::string StateName(std::string_view text) {
  std::string name = Base64Std(text);
  // Every "/"-separated element within the system's limit, and the whole
  // below what the deepest of the state directories leaves of PATH_MAX.
  bool fits = name.size() <= kMaxStateName;
  for (size_t from = 0; fits && from <= name.size();) {
    size_t slash = name.find('/', from);
    if (slash == std::string::npos) slash = name.size();
    fits = slash - from <= kMaxNameElement;
    from = slash + 1;
  }
  if (fits) return name;
  const Sha256Sum md = Sha256Of(text);
  const size_t len = md.size();
  static const char kHex[] = "0123456789abcdef";
  name = "sha256-";  // "-" is no Base64 character: never the name of a short text
  for (size_t i = 0; i < len; ++i) {
    name += kHex[md[i] >> 4];
    name += kHex[md[i] & 15];
  }
  return name;
}

std::string LockFile(const lockParam& params) {
  return StateName(params.Vault + params.Dir + params.Prefix + params.Trimpath);
}

std::string LockArchive(std::string_view vault, std::string_view archive) {
  std::string s(vault);
  s += archive;
  return StateName(s);
}

std::string MputLevelDbDir(const lockParam& params) {
  return JoinPath({MputDir(), "leveldb", LockFile(params)});
}

std::string SyncLevelDbDir(const lockParam& params) {
  return JoinPath({SyncDir(), "leveldb", LockFile(params)});
}

std::string RestoreLevelDbDir(const lockParam& params) {
  return JoinPath({AppDir(), "restore", "leveldb", LockFile(params)});
}

std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive) {
  return JoinPath({MdownloadDir(), "leveldb", LockArchive(vault, archive)});
}

}  // namespace ostrel
