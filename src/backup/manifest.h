// The snapshot manifest: one JSON Lines text per snapshot, stored as the
// archive NAME/snapshots/<id> and cached locally. Line 1 is the header, every
// other line one file system entry, parents before children:
//
//   {"format":"ostrelmgr-snapshot","version":1,"id":ID,"time":"2027-01-03T14:32:07Z",
//    "time_ns":INT,"host":H,"user":U,"paths":[...],"tags":[...],"complete":BOOL,
//    "entries":N,"files":N,"dirs":N,"bytes":N,"unreadable":N}
//   {"path":P,"type":T,"mode":M,"uid":U,"gid":G,"user":UN,"group":GN,
//    "mtime_ns":NS,"size":S,"etag":E,"target":L,"sparse":true}
//
// `size` is written for files only, `etag` for files of size > 0, `target`
// for symlinks and hard links, `sparse` only when true. A path or target that
// is not valid UTF-8 goes as "path_b64" / "target_b64" (standard Base64 of
// the raw bytes), so every name round-trips byte for byte. Readers ignore
// keys they do not know and refuse a version above kManifestVersion.
//
// The decoders check every value's type and range and name the key that is
// wrong; an entry's path is relative and has no "." or ".." element (the
// root alone is "."), so nothing a manifest holds can name a place outside
// the tree it describes.
//
// Pure functions (the id maker reads the system's random source); safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/status.h"
#include "base/utf8.h"

namespace ostrel {

inline constexpr char kManifestFormat[] = "ostrelmgr-snapshot";
inline constexpr int kManifestVersion = 1;
// The repository name when --repo is not given.
inline constexpr char kDefaultRepo[] = "backup";

struct SnapshotHeader {
  int version = kManifestVersion;
  std::string id;
  std::string time;     // RFC 3339, UTC, whole seconds
  int64_t time_ns = 0;  // the same instant, Unix nanoseconds
  std::string host;
  std::string user;
  std::vector<std::string> paths;  // absolute source paths as given, cleaned
  std::vector<std::string> tags;
  bool complete = true;  // false when some entry could not be read
  uint64_t entries = 0;  // entry lines
  uint64_t files = 0;    // regular files ("file" entries)
  uint64_t dirs = 0;
  uint64_t bytes = 0;  // sum of the regular files' sizes
  uint64_t unreadable = 0;
  // The encryption format of the repository the manifest belongs to
  // (README "Encryption"); 0: not encrypted (and not written).
  int encryption = 0;
};

enum class EntryType { kFile, kDir, kSymlink, kHardlink, kFifo };

// "file", "dir", "symlink", "hardlink", "fifo".
const char* EntryTypeName(EntryType type);

struct SnapshotEntry {
  std::string path;  // raw bytes, relative ("." for a single root)
  EntryType type = EntryType::kFile;
  uint32_t mode = 0;  // st_mode & 07777
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string user;   // "" when the uid has no name
  std::string group;  // "" when the gid has no name
  int64_t mtime_ns = 0;
  uint64_t size = 0;    // files only
  std::string etag;     // files with size > 0 only
  std::string target;   // symlinks (raw link text) and hard links (first name's path)
  bool sparse = false;  // files only: the file had holes
  // Encrypted repositories, files with size > 0: the ETag of the sealed data
  // archive, which its listing's Hash must equal ("stored_etag").
  std::string stored_etag;
};

// The header's fields a listing of snapshots shows, from "id" to "bytes",
// in the manifest's order; the manifest line adds its format, version,
// unreadable count and encryption around them.
void PutSnapshotSummary(const SnapshotHeader& header, nlohmann::ordered_json* j);

// One line each, '\n' included.
std::string EncodeHeader(const SnapshotHeader& header);
std::string EncodeEntry(const SnapshotEntry& entry);

// One line, with or without its '\n'. The error names what is wrong
// ("manifest header: version 2 is newer than this program reads (1)",
// "manifest entry: \"mode\" must be an integer in 0..4095").
Status DecodeHeader(std::string_view line, SnapshotHeader* header);
Status DecodeEntry(std::string_view line, SnapshotEntry* entry);

// A whole manifest: the header, then `on_entry` for each entry line in order
// (its Status, when not OK, ends the read and is returned). Errors name the
// line number. The text must end with '\n'; an empty line is an error, and
// the header's entry count must match the lines.
Status DecodeManifest(std::string_view text, SnapshotHeader* header,
                      const std::function<Status(SnapshotEntry&&)>& on_entry);
// DecodeManifest into a vector.
Status DecodeManifest(std::string_view text, SnapshotHeader* header,
                      std::vector<SnapshotEntry>* entries);


// Whether `etag` has the form of a content ETag: 32 characters of URL-safe
// Base64 (a data archive's name is one).
bool IsEtagText(std::string_view etag);

// Snapshot ids sort by time: the UTC time with '-' for ':' and 8 lowercase
// hex digits, "2027-01-03T14-32-07Z-3f9a1c2e".
std::string SnapshotIdAt(int64_t unix_seconds, uint32_t random);
// SnapshotIdAt whose 8 digits are the millisecond (0 to 999) in their top
// 12 bits and 20 bits from the system's random source below, so two
// snapshots taken within one second still sort in the order they were
// taken ("latest" is the greatest id).
std::string NewSnapshotId(int64_t unix_seconds, int millisecond = 0);
bool IsSnapshotId(std::string_view id);

// A repository name: one or more elements of letters, digits, '.', '_' and
// '-', joined by '/', none of them "." or "..". The error names the flag's
// value.
Status CheckRepoName(std::string_view repo);

// The archive names of a repository.
std::string RepoDataPrefix(std::string_view repo);       // "NAME/data/"
std::string RepoSnapshotPrefix(std::string_view repo);   // "NAME/snapshots/"
std::string RepoLockPrefix(std::string_view repo);       // "NAME/locks/"
std::string DataArchiveName(std::string_view repo, std::string_view etag);
std::string SnapshotArchiveName(std::string_view repo, std::string_view id);
std::string LockArchiveName(std::string_view repo, std::string_view id);

// The local cache of manifests: AppDir()/cache/snapshots/<vault>/<NAME>/<id>
// (directories kStateDirMode, files kManifestFileMode). A vault name that
// could steer the path ("", ".", "..", or one holding '/' or NUL) is kept
// as its StateName instead.
inline constexpr mode_t kManifestFileMode = 0600;
std::string SnapshotCacheDir(std::string_view vault, std::string_view repo);
std::string SnapshotCachePath(std::string_view vault, std::string_view repo, std::string_view id);

// Reads the cached manifest of `id` into *text: NotFound when there is none.
// The file must be a regular file of the user's (not a link).
Status ReadCachedManifest(std::string_view vault, std::string_view repo, std::string_view id,
                          std::string* text);
// Writes `text` as the cached manifest of `id` (atomically; the cache's
// directories are made as needed).
Status WriteCachedManifest(std::string_view vault, std::string_view repo, std::string_view id,
                           std::string_view text);
// WriteCachedManifest of the text made of `parts` in order (a header and
// the entry lines kept apart, so the whole is never copied into one piece).
Status WriteCachedManifestParts(std::string_view vault, std::string_view repo,
                                std::string_view id, const std::vector<std::string_view>& parts);
// Removes the cached manifest of `id`; one already gone is fine.
Status RemoveCachedManifest(std::string_view vault, std::string_view repo, std::string_view id);

}  // namespace ostrel
