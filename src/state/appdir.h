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
// directory.
//
// Paths are joined and cleaned as a path join does: empty elements skipped,
// doubled and trailing separators removed, "." and ".." resolved lexically.
// Nothing here creates anything. Pure functions of HOME and the arguments;
// safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ostrel {

// What names a directory-level task (an upload of a directory, a multipart
// upload, a sync), filled by the callers from their flags.
struct lockParam {
  std::string Vault;     // the target vault
  std::string Dir;       // the local directory of the task
  std::string Trimpath;  // the leading path text cut from archive names
  std::string Prefix;    // the text put in front of archive names
};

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

// Base64 (standard alphabet, padded) of Vault + Dir + Prefix + Trimpath, in
// that order and with no separator (Prefix before Trimpath, unlike the field
// order). Different texts that concatenate alike share one name.
std::string LockFile(const lockParam& params);
// Base64 of vault + archive.
std::string LockArchive(std::string_view vault, std::string_view archive);

// Go's filepath.Join: the non-empty elements joined by "/", then cleaned
// ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elems);
// Go's filepath.Clean ("." for an empty path).
std::string CleanPath(std::string_view path);

}  // namespace ostrel
