// The restore of one archive to its file below the target directory: what
// a task of MDownloadArchive --dir runs, and the checks its filter and its
// dry run make.
//
// A file already there with the listed size and ETag is up to date (its
// ETag taken from the cache while its stamp is unchanged, tree/etag_cache.h,
// else hashed once and kept). Otherwise the archive is fetched with the
// block pipeline into a temporary file beside the final one (".NAME.ostrel-
// part"), its ETag composed from the blocks' digests as they arrived and
// compared with the listed Hash (a mismatch fetches the whole archive once
// more, a second one fails), and only then renamed over the final name. An
// interrupted fetch leaves the temporary file and its resume record, so the
// next run fetches only the missing blocks. Nothing below the target is
// reached through a link (tree/beneath.h).
//
// Thread safety: a RestoreContext is shared read-only by the run's tasks;
// each call works on its own item.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "config/config.h"
#include "tree/beneath.h"
#include "tree/etag_cache.h"
#include "tree/source.h"
#include "tree/tree_run.h"

namespace ostrel {

class LivePipelines;
class MDownloadRecordMgr;
class ThreadPool;
class TokenBucket;

struct RestoreContext {
  const Config* cfg = nullptr;
  std::string vault;
  const BeneathDir* target = nullptr;
  MDownloadRecordMgr* store = nullptr;  // resume records; nullptr in a dry run
  EtagCache cache{nullptr};
  LivePipelines* live = nullptr;
  ThreadPool* pool = nullptr;
  int64_t threads = 5;      // block workers of one file
  int64_t dbinterval = 10;  // seconds between progress records
  TokenBucket* limit = nullptr;  // --speedlimit, shared by the run; nullptr: none
  bool resume = true;
};

// The temporary name a file `base` is fetched under, in the same directory:
// stable from run to run (a resumed fetch finds its blocks again), hidden,
// and within NAME_MAX. TempPath: the same for a relative path.
std::string TempName(const std::string& base);
std::string TempPath(const std::string& rel);

// What is at an item's path now.
enum class Present {
  kMissing,  // nothing (or a parent directory is missing)
  kSame,     // a file of the listed size and ETag
  kDiffers,  // something else that the restore replaces
  kUnknown,  // a file of the listed size whose ETag is not known without reading it
};

// Examines what is at item.path without making or writing anything. With
// `may_hash` a file of the listed size whose ETag is not cached is hashed
// (and its ETag kept in the cache when `keep`); without, it is kUnknown. An
// error: something there that cannot be replaced (a directory), or that
// cannot be examined.
Status ExaminePresent(const RestoreContext& c, const TreeItem& item, bool may_hash, bool keep,
                      Present* out);

// The task: restores `item` (its name already checked), counting the bytes
// into `share`. kUpToDate when nothing had to be fetched; kSent (replaced
// when something else was there) once the file has its final name; kFailed
// with the reason otherwise (logged by the caller).
FileResult RestoreFile(const RestoreContext& c, const TreeItem& item, FileProgress* share);

}  // namespace ostrel
