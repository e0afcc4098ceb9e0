// Opening a file a directory walk found, so that what is sent is what was
// walked. Between the walk's lstat and the open, the name may have been
// replaced: by a symbolic link to a file outside the tree, by a FIFO (whose
// open would wait for a writer for ever), or by another file. The open does
// not follow a final symbolic link (unless links are followed on purpose),
// never blocks, and then checks that the opened file is the walked one:
// same device, same inode, a regular file. Anything else fails naming the
// path and what it became; nothing of it is read.
//
// Thread safety: plain functions and values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/status.h"

namespace ostrel {

// Which file a walk saw under a path. `known` false (the default): nothing
// to compare (a file named on the command line), any regular file will do.
struct WalkedId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // The walk followed symbolic links: a final link is followed on open too
  // (the inode check still holds).
  bool followsym = false;

  static WalkedId Of(const struct stat& st, bool followsym) {
    WalkedId id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.followsym = followsym;
    return id;
  }
};

// Opens `path` read-only (close-on-exec, non-blocking) and checks it against
// `id`; on success *fd is the caller's and *st its fstat. Errors:
// "open <path>: <reason>" from the system, "open <path>: not a regular file",
// and for a walked file that changed "open <path>: it became <what> after the
// walk, not sent" where <what> is "a symbolic link", "a directory", "a FIFO",
// "a socket", "a device" or "another file".
Status OpenWalkedFile(const std::string& path, const WalkedId& id, int* fd, struct stat* st);

}  // namespace ostrel
