// The walk of a snapshot: every entry below the source directories with its
// metadata, in manifest order (each directory before its contents, names in
// byte order), and each regular file's content ETag.
//
// Entries are examined with lstat: directories (empty ones too), regular
// files, symbolic links (not followed; with `followsym` a link to a file or
// directory is taken as what it names, a dangling link or one that closes a
// cycle stays a link), FIFOs, and the second and later names of a file with
// more than one link ("hardlink" entries naming the first). Sockets and
// devices are skipped and counted. Directories are opened one component at a
// time from their parent's descriptor, never through a link (unless
// followed on purpose).
//
// A file's ETag comes from the ETag cache while the file's stamp is the one
// kept with it (an unchanged file is not read); otherwise the file is hashed
// and its stamp taken again: a file that changed while it was hashed is
// hashed once more, then reported. An entry that cannot be read (lstat,
// opening a directory, hashing a file) is logged, counted unreadable and
// left out (a directory that cannot be listed keeps its own entry).
//
// Thread safety: one walk per call, on the calling thread; the ETag cache is
// thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "base/status.h"
#include "local/file_stamp.h"
#include "local/walked_file.h"
#include "tree/etag_cache.h"
#include "tree/filter.h"

namespace ostrel {

// One entry of the snapshot with what the upload needs of it.
struct WalkedEntry {
  SnapshotEntry entry;
  std::string local;   // the entry's absolute local path
  FileStamp stamp;     // files: the stamp the ETag belongs to
  WalkedId id;         // files: the file that was hashed
};

struct SnapshotWalkOptions {
  bool followsym = false;
  const PathFilter* filter = nullptr;  // null: every entry
  // Where ETags are kept between runs; null: every file is hashed.
  const EtagCache* etags = nullptr;
  // false: files are not hashed (their etag stays empty).
  bool hash = true;
  // Told each entry as soon as it is complete (a file with its ETag), on the
  // walking thread, in manifest order; the reference lives for the call.
  std::function<void(const WalkedEntry&)> on_entry;
};

struct SnapshotWalkCounts {
  uint64_t unreadable = 0;  // entries that could not be read (each logged)
  uint64_t skipped = 0;     // sockets and devices (each logged)
  uint64_t hashed = 0;      // files read for their ETag
  uint64_t cached = 0;      // files whose ETag came from the cache
};

// The names the entries of `roots` get in the manifest: "." for a single
// root, each root's base name for several. Two roots with one base name, or
// a root with none ("/"), are refused.
Status SnapshotRootNames(const std::vector<std::string>& roots, std::vector<std::string>* names);

// Whether every root can be walked: a directory that opens (not through a
// symbolic link unless `followsym`). The error names the first that cannot.
Status CheckSnapshotRoots(const std::vector<std::string>& roots, bool followsym);

// Walks `roots` (absolute, cleaned, each a directory) into *out, appending
// (`out` null: the entries are only told to on_entry, and not kept).
// A root that cannot be examined or is not a directory fails the walk.
Status WalkSnapshot(const std::vector<std::string>& roots, const SnapshotWalkOptions& options,
                    std::vector<WalkedEntry>* out, SnapshotWalkCounts* counts);

}  // namespace ostrel
