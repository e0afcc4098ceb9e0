// The directories of the state kept between runs, AppDir() and every one
// below it, opened only when they are the user's own.
//
// What lies there steers what a run does: a lock file is opened and
// created, the databases say which files are sent and where a transfer
// resumes, and they record names, sizes and ETags of the user's files. A
// directory another user owns or may write to (a ~/.ostrel made by someone
// else, a sync directory replaced by a symbolic link to theirs) would let
// that user read the records, plant new ones, or have a run, root's
// included, create files where they point. So each directory on the way is
// opened O_DIRECTORY|O_NOFOLLOW below the one before it and checked on what
// was opened (base/owner_check.h); a symbolic link anywhere on the way is
// refused. Once the whole chain is the user's, no other user can change it,
// so a later open by path (LevelDB's) reaches what was checked.
//
// Safe from any thread; nothing is logged.
#pragma once

#include <string>

#include "base/status.h"

namespace ostrel {

// Opens the state directory `dir`: AppDir() or a directory below it, as the
// paths of state/appdir.h give it. Every directory from AppDir() down to
// `dir` is checked as above; with `create`, a missing one is made
// (kStateDirMode less the umask; AppDir()'s own parents too). On success,
// *fd (when fd is not null) is the open directory (close-on-exec; the
// caller closes it). Errors name the directory:
//   NotFound: a directory is missing and `create` is false;
//   refusing the state directory <dir>: ... (another user's, writable by
//   group or others, or a symbolic link; with the fix);
//   mkdir <dir>: <reason>, open <dir>: <reason>.
// A `dir` outside AppDir() (a test's own directory) is made with MakeDirs
// and opened as it stands, unchecked.
Status OpenStateDir(const std::string& dir, bool create, int* fd);

}  // namespace ostrel
