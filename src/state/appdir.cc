#include "state/appdir.h"

#include <cstdlib>

#include "base/base64.h"

namespace ostrel {

std::string AppDir() {
  const char* home = std::getenv("HOME");
  return JoinPath({home ? home : "", ".ostrel"});
}

std::string MputDir() { return JoinPath({AppDir(), "mput"}); }
std::string SyncDir() { return JoinPath({AppDir(), "sync"}); }
std::string MdownloadDir() { return JoinPath({AppDir(), "mdownload"}); }
std::string LockDir() { return JoinPath({AppDir(), "lock"}); }

std::string LockFile(const lockParam& params) {
  return Base64Std(params.Vault + params.Dir + params.Prefix + params.Trimpath);
}

std::string LockArchive(std::string_view vault, std::string_view archive) {
  std::string s(vault);
  s += archive;
  return Base64Std(s);
}

std::string MputLevelDbDir(const lockParam& params) {
  return JoinPath({MputDir(), "leveldb", LockFile(params)});
}

std::string SyncLevelDbDir(const lockParam& params) {
  return JoinPath({SyncDir(), "leveldb", LockFile(params)});
}

std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive) {
  return JoinPath({MdownloadDir(), "leveldb", LockArchive(vault, archive)});
}

}  // namespace ostrel
