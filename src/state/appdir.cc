#include "state/appdir.h"

#include <cstdlib>

#include "base/base64.h"
#include "local/digest.h"

namespace ostrel {

std::string AppDir() {
  const char* home = std::getenv("HOME");
  return JoinPath({home ? home : "", ".ostrel"});
}

namespace {

// AppDir() is a clean path that ends in ".ostrel", so a plain name appended
// to it is clean too: no second cleaning (LockDir is asked for every archive
// an upload locks).
std::string AppSubdir(std::string_view name) {
  std::string dir = AppDir();
  dir.push_back('/');
  dir.append(name);
  return dir;
}

}  // namespace

std::string MputDir() { return AppSubdir("mput"); }
std::string SyncDir() { return AppSubdir("sync"); }
std::string MdownloadDir() { return AppSubdir("mdownload"); }
std::string LockDir() { return AppSubdir("lock"); }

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
  std::string text = params.Vault + params.Dir + params.Prefix + params.Trimpath;
  if (!params.Part.empty()) {
    text.push_back('\0');
    text += params.Part;
  }
  return StateName(text);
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
