// Where the tool keeps its state between runs, and how a task names it.
//
// Everything lives under AppDir() = $HOME/.ostrel (".ostrel" in the working
// directory when HOME is unset or empty):
//   mput/leveldb/<name>       resume databases of multipart uploads
//   mdownload/leveldb/<name>  resume databases of multipart downloads
//   sync/leveldb/<name>       sync indexes
//   restore/leveldb/<name>    record stores of tree restores
//   lock/<name>               lock files (see state/lockfile.h)
// <name> is the standard Base64 of the task's texts, so one task finds the
// same database and lock again in every run. Base64 has no "." element, so no
// vault, directory or archive name can steer a path outside AppDir(); a "/"
// inside the Base64 text makes sub-directories below the "leveldb" or "lock"
// directory. A Base64 name that the file system could not hold (an element
// over 255 bytes, or the whole over kMaxStateName) is replaced by
// "sha256-" and the 64 hex digits of the SHA-256 of the same text: fixed
// length, and still the same name in every run.
//
// Paths are joined and cleaned as a path join does: empty elements skipped,
// doubled and trailing separators removed, "." and ".." resolved lexically.
// Nothing here creates anything. Pure functions of HOME and the arguments;
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/path.h"  // JoinPath, CleanPath: the names here are built with them

namespace ostrel {

// What names a directory-level task (an upload of a directory, a multipart
// upload, a sync), filled by the callers from their flags.
struct lockParam {
  std::string Vault;     // the target vault
  std::string Dir;       // the local directory of the task
  std::string Trimpath;  // the leading path text cut from archive names
  std::string Prefix;    // the text put in front of archive names
  // The part of the tree the task takes ("shard K/N", "list <digest>"),
  // empty for the whole tree: tasks on parts of one tree have locks and
  // state of their own, so that they run at once.
  std::string Part = {};
};

// The mode AppDir() and every directory below it get when the tool creates
// them (less the umask): what a run keeps there is the user's alone.
inline constexpr mode_t kStateDirMode = 0700;

std::string AppDir();
std::string MputDir();
std::string SyncDir();
std::string MdownloadDir();
std::string LockDir();

std::string MputLevelDbDir(const lockParam& params);
std::string SyncLevelDbDir(const lockParam& params);
std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive);
// The record store of a tree restore (resume records and local ETags):
// restore/leveldb/<name>.
std::string RestoreLevelDbDir(const lockParam& params);

// The longest element of a path name the file system takes, and the longest
// state name kept as Base64 (PATH_MAX less room for HOME, the state
// directories and the database's own file names).
inline constexpr size_t kMaxNameElement = 255;
inline constexpr size_t kMaxStateName = 3072;

// The state name of `text`: its Base64 (standard alphabet, padded) when that
// fits, else the fixed-length digest name (see above).
std::string StateName(std::string_view text);
// StateName of Vault + Dir + Prefix + Trimpath, in that order and with no
// separator (Prefix before Trimpath, unlike the field order). Different
// texts that concatenate alike share one name. A Part follows after a NUL
// byte, which no argument holds: a part's name is never a whole tree's.
std::string LockFile(const lockParam& params);
// StateName of vault + archive.
std::string LockArchive(std::string_view vault, std::string_view archive);

}  // namespace ostrel
