// Lock files: one empty file per task or archive in LockDir(), created
// exclusively (O_CREAT|O_EXCL), so that two runs, in any processes, never
// work on the same directory task or the same archive at once. The lock is
// the file's existence: no content, no file-system lock, no stale-lock
// detection (a lock left by a killed run keeps later runs of that task out
// until someone removes the file).
//
// A directory-level lock and an archive-level lock share the directory and
// the naming (state/appdir.h), so they exclude each other when their names
// coincide.
//
// Nothing here logs; the callers log their own messages. Safe from any
// thread; the exclusion holds across threads and processes alike.
#pragma once

#include <string_view>

#include "base/status.h"
#include "state/appdir.h"

namespace ostrel {

// Takes the lock named LockFile(params). OK when this call created the lock
// file; otherwise the error of the failed creation ("open <path>: file
// exists" while another run holds it, or why the lock directory cannot be
// written). The lock directory and, for a name holding "/", the directories
// between it and the lock file are created first.
Status TryToLock(const lockParam& params);
// Removes that lock file; a missing file or any failure is ignored.
void Unlock(const lockParam& params);

// The same for the lock named LockArchive(vault, archive).
Status TryToLockArchive(std::string_view vault, std::string_view archive);
void UnLockArchive(std::string_view vault, std::string_view archive);

}  // namespace ostrel
