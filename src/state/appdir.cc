#include "state/appdir.h"

#include <cstdlib>
#include <vector>

#include "base/base64.h"

namespace ostrel {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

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

std::string RestoreLevelDbDir(const lockParam& params) {
  return JoinPath({AppDir(), "restore", "leveldb", LockFile(params)});
}

std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive) {
  return JoinPath({MdownloadDir(), "leveldb", LockArchive(vault, archive)});
}

}  // namespace ostrel
