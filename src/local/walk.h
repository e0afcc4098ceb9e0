// The directory walk of the upload and sync commands: every regular file
// below a root, depth first, the names of each directory in byte order, each
// subdirectory completely before the next name.
//
// The root is what the caller named: a root that is a symbolic link to a
// directory is walked as that directory, under the name given (as `find -H`
// does), so its files carry paths below the link's name. Entries below the
// root are examined without following symbolic links. Without `followsym` a
// link is skipped. With `followsym` a link is resolved completely; a link to
// a file yields the resolved path, a link to a directory is walked in turn,
// rooted at its resolved path, so the files found through it carry resolved
// paths too.
//
// Directories are remembered by device and inode for the whole walk, so a
// link cycle ends and a directory reached twice (through the tree and through
// a link) is walked once; such a skip is logged at warning level.
//
// An entry that cannot be examined (lstat fails, a directory cannot be read,
// a link cannot be resolved) is logged at error level with its path and the
// reason, counted, and skipped; the walk goes on with the next entry. The
// caller decides what the count means (the upload and sync commands fail the
// run).
//
// Thread safety: a walk keeps all its state on the calling thread's stack;
// several walks may run at once. `visit` runs on the calling thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

// One file found by the walk.
struct WalkEntry {
  // Absolute and cleaned: the walked path joined to the working directory
  // when relative, or the resolved target of a followed link.
  std::string path;
  // The file's status (for a followed link, its target's).
  struct stat st;
};

struct WalkResult {
  int64_t files = 0;   // entries handed to `visit`
  int64_t errors = 0;  // entries that could not be examined (each logged)
  bool stopped = false;  // `visit` asked to stop
  int64_t links_skipped = 0;  // symbolic links passed over (without followsym)
  int64_t others_skipped = 0;  // FIFOs, sockets and devices passed over
  // Names read from the directories walked (every kind, taken by the hooks
  // or not): 0 when the root held nothing at all.
  int64_t entries = 0;
};

// What a walk may be told beyond its root.
struct WalkHooks {
  // Whether the entry `rel` (its path below the root, "/"-separated, as
  // walked: a followed link keeps its own name) is taken; a directory not
  // taken is not entered. Asked of every directory below the root and every
  // file; null takes everything.
  std::function<bool(std::string_view rel, bool is_dir)> keep;
  // Told the path of every symbolic link skipped (without followsym) that
  // `keep` takes as a file.
  std::function<void(const std::string& path)> skipped_link;
  // Told the path of every FIFO, socket or device skipped that `keep` takes.
  std::function<void(const std::string& path)> skipped_other;
};

// Walks `root`, calling `visit` for every regular file. Sockets, FIFOs and
// devices are skipped with a warning: reading one can block for ever or never
// end, and none is a file one can archive. `visit` returns false to end the
// walk at once (its consumer has gone). `quiet` logs nothing (a second walk
// of a tree whose own walk reports): the counts are the same.
WalkResult WalkFiles(const std::string& root, bool followsym,
                     const std::function<bool(const WalkEntry&)>& visit, bool quiet = false,
                     const WalkHooks* hooks = nullptr);

// Go's filepath.Abs: `path` joined to the working directory when relative,
// then cleaned (doubled separators, "." elements and ".." elements after a
// name removed).
std::string AbsPath(const std::string& path);

}  // namespace ostrel
