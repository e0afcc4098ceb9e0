/*
 * Recursion between Node, which sorts out one entry by its type, and Dir, which reads one
 * directory and sends its children back to Node, turns a root into calls of the visitor. Both
 * return false only when the visitor asked to stop, and Run turns that into result_.stopped.
 * Failures take another way: Fail counts them in result_ and the walk goes on. A Walker serves one
 * walk, since nothing resets seen_ and result_.
 */
#include "base/term_text.h"
#include "local/walk.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/syserror.h"
#include "log/logext.h"

namespace ostrel {

namespace {

std::string WorkingDir() {
  std::vector<char> buf(PATH_MAX);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer was too small: it doubles (4096, 8192, ...) until the name fits.
    // Other failures give "/", so a relative path still becomes an absolute one.
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string AbsAgainst(const std::string& cwd, const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  return CleanPath(cwd + "/" + path);
}

// Inode numbers are unique only within one device, so the order needed by std::set compares both
// fields.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

class Walker {
 public:
  Walker(bool followsym, bool quiet, const std::function<bool(const WalkEntry&)>& visit,
         const WalkHooks* hooks)
      : followsym_(followsym), quiet_(quiet), visit_(visit), hooks_(hooks), cwd_(WorkingDir()) {}

  WalkResult Run(const std::string& root) {
    // The root is followed: a link to a directory is the directory the user
    // named (a data directory moved to another disk and linked back), walked
    // under the name given. Under followsym a root link is resolved as every
    // link is, and its files keep the resolved names they always had.
    struct stat st;
    if ((followsym_ ? lstat(root.c_str(), &st) : stat(root.c_str(), &st)) != 0) {
      Fail(root, errno);
    } else {
      result_.stopped = !Node(root, st, "");
    }
    return result_;
  }

 private:
  void Fail(const std::string& path, int err) {
    ++result_.errors;
    if (!quiet_) LOG_ERRORF("walk %s failed: %s", TermSafe(path), ErrnoText(err));
  }

  // The root has an empty `rel` and is taken without asking the hook, also when it is a link being
  // followed.
  bool Keeps(const std::string& rel, bool is_dir) const {
    return rel.empty() || hooks_ == nullptr || !hooks_->keep || hooks_->keep(rel, is_dir);
  }

  // `rel` is the entry's path below the root as walked ("" for the root).
  // Returns false when the visitor asked to stop.
  bool Node(const std::string& path, const struct stat& st, const std::string& rel) {
    if (S_ISLNK(st.st_mode)) {
      if (!followsym_) {
        if (!Keeps(rel, false)) return true;
        ++result_.links_skipped;
        if (hooks_ != nullptr && hooks_->skipped_link) hooks_->skipped_link(AbsAgainst(cwd_, path));
        return true;
      }
      std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                           &std::free);
      if (!resolved) {
        Fail(path, errno);
        return true;
      }
      struct stat target;
      if (stat(resolved.get(), &target) != 0) {
        Fail(path, errno);
        return true;
      }
      // realpath leaves no link in the result, so this recursion is one level deep. `rel` is
      // passed on unchanged: for a link l to /d/x, the hook is asked about "l" while the visitor
      // gets paths below /d/x.
      return Node(resolved.get(), target, rel);
    }
    // The hook is asked before Dir records the directory in seen_, so one refused under this name
    // can still be walked under another.
    if (S_ISDIR(st.st_mode)) return Keeps(rel, true) ? Dir(path, st, rel) : true;
    if (!Keeps(rel, false)) return true;
    if (!S_ISREG(st.st_mode)) {
      if (!quiet_) LOG_WARNF("walk %s skipped: not a regular file", TermSafe(path));
      ++result_.others_skipped;
      if (hooks_ != nullptr && hooks_->skipped_other) hooks_->skipped_other(AbsAgainst(cwd_, path));
      return true;
    }
    ++result_.files;
    WalkEntry e;
    e.path = AbsAgainst(cwd_, path);
    e.st = st;
    return visit_(e);
  }

  bool Dir(const std::string& path, const struct stat& st, const std::string& rel) {
    // Recorded before its children are read, so a link back to a directory still being walked is
    // caught. Files are not recorded: one reached by its name and by a followed link is visited
    // twice.
    if (!seen_.insert(DirId{st.st_dev, st.st_ino}).second) {
      if (!quiet_) LOG_WARNF("walk %s skipped: directory already walked", TermSafe(path));
      return true;
    }
    std::vector<std::string> names;
    if (!ReadNames(path, &names)) return true;
    result_.entries += static_cast<int64_t>(names.size());
    std::sort(names.begin(), names.end());  // char_traits<char> compares bytes unsigned
    // Keeps a root of "/" from giving "//etc"; "d" becomes "d/".
    const std::string base = (!path.empty() && path.back() == '/') ? path : path + "/";
    for (const std::string& name : names) {
      const std::string child = base + name;
      struct stat cst;
      if (lstat(child.c_str(), &cst) != 0) {
        Fail(child, errno);
        continue;
      }
      if (!Node(child, cst, rel.empty() ? name : rel + "/" + name)) return false;
    }
    return true;
  }

  // Reads all names and closes the directory before Dir descends, so depth costs no open
  // descriptors. After a read error Dir uses none of the names.
  bool ReadNames(const std::string& path, std::vector<std::string>* names) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
      Fail(path, errno);
      return false;
    }
    for (;;) {
      // readdir returns null both at the end and on error; only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      struct dirent* ent = readdir(d);
      if (ent == nullptr) break;
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      names->emplace_back(ent->d_name);
    }
    // Saved first, because closedir may change errno.
    const int err = errno;
    closedir(d);
    if (err != 0) {
      Fail(path, err);
      return false;
    }
    return true;
  }

  const bool followsym_;
  const bool quiet_;
  const std::function<bool(const WalkEntry&)>& visit_;
  const WalkHooks* hooks_;
  const std::string cwd_;
  std::set<DirId> seen_;
  WalkResult result_;
};

}  // namespace

std::string AbsPath(const std::string& path) { return AbsAgainst(WorkingDir(), path); }

WalkResult WalkFiles(const std::string& root, bool followsym,
                     const std::function<bool(const WalkEntry&)>& visit, bool quiet,
                     const WalkHooks* hooks) {
  return Walker(followsym, quiet, visit, hooks).Run(root);
}

}  // namespace ostrel
