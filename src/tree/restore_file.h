// The restore of one archive to its file below the target directory: what
// a task of MDownloadArchive --dir runs, and the decision its filter and its
// dry run share (RestorePlan).
//
// A file already there with the listed size and ETag is up to date (its
// ETag taken from the cache while its stamp is unchanged, tree/etag_cache.h,
// else hashed once and kept). Otherwise the archive is fetched with the
// block pipeline into a temporary file beside the final one, its ETag
// composed from the blocks' digests as they arrived and compared with the
// listed Hash (a mismatch fetches the whole archive once more, a second one
// fails), and only then renamed over the final name. Nothing below the
// target is reached through a link (tree/beneath.h).
//
// The temporary file is written only through what the restore created: it
// is made with O_CREAT | O_EXCL | O_NOFOLLOW (mode 0600) under a name with a
// random part (".NAME.ostrel-part-<16 hex>"), every block goes through that
// descriptor, the file gets its final mode with fchmod, and it is renamed
// (below the directory's descriptor) only while its name still is the file
// written, so a link or another file put in its place is never renamed into
// place nor written through. Its name is kept in the restore's record store
// (key "\x02" + path, beside the ETag cache's "\x01" keys), so an
// interrupted fetch leaves the file and its resume record and the next run
// fetches only the missing blocks; a kept file is taken up again only when
// it is a regular file of this user with one link, else it is removed and
// the archive fetched afresh. A temporary file is removed when the disk is
// full (ENOSPC, EDQUOT), so the rest of the run finds the room.
//
// Thread safety: a RestoreContext is shared read-only by the run's tasks;
// each call works on its own item.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <memory>

#include "base/status.h"
#include "config/config.h"
#include "state/spill_map.h"
#include "transfer/transfer_services.h"
#include "tree/beneath.h"
#include "tree/etag_cache.h"
#include "tree/filter.h"
#include "tree/source.h"
#include "tree/tree_run.h"

namespace ostrel {

class MDownloadRecordMgr;

// What the restore of a file takes from its run. Nothing here is owned:
// every pointer names an object of the run (its LockedRun, its target
// directory, its speed limit) that outlives all the run's tasks, which read
// the context at once and never change it.
struct RestoreContext {
  // Cfg, RunLimit (--speedlimit, shared by the run; nullptr: none), Live and
  // Pool; the file's share of the progress is given per file.
  TransferServices services;
  std::string vault;
  const BeneathDir* target = nullptr;
  MDownloadRecordMgr* store = nullptr;  // resume records; nullptr in a dry run
  EtagCache cache{nullptr};
  int64_t threads = 5;      // block workers of one file
  int64_t dbinterval = 10;  // seconds between progress records
  bool resume = true;
  mode_t mode = 0644;  // of a restored file: RestoredFileMode()
  // For an item whose archive is not the file itself (item.stored_size set):
  // turns the fetched archive, in the temporary file `fd`, into the file
  // (in place, then cut to item.size) and sets *etag to the file's ETag. An
  // error (the archive is damaged) removes the temporary file; nothing
  // reaches the final name.
  std::function<Status(int fd, const TreeItem& item, std::string* etag)> unseal;
};

// A new temporary name for a file `base` in the same directory: hidden,
// with a random part, within NAME_MAX.
std::string NewTempName(const std::string& base);
// The name earlier versions fetched `base` under (".NAME.ostrel-part"),
// taken up by a resumed fetch as a recorded name is.
std::string StableTempName(const std::string& base);
// Whether a last path component has the shape of one of our temporary
// names (NewTempName's or StableTempName's): an archive restored to such a
// name is refused.
bool IsTempName(std::string_view base);

// The checks of a path an archive name maps to (`rel` as RestorePath gives
// it, `path` the target's path joined with it) beyond RestorePath's: its
// last component is no temporary name of ours, and the path is shorter than
// PATH_MAX. An error says why.
Status CheckRestoredPath(const std::string& rel, const std::string& path);

// The mode a restored file gets: 0666 less the process's umask (read
// without changing it when the kernel tells it).
mode_t RestoredFileMode();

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

// What the restore does with one listed archive: the one decision the real
// run's filter and the dry run make.
struct RestoreDecision {
  enum class Action {
    kRefuse,    // the name maps to no path the restore writes: why
    kFail,      // the path cannot take the archive (a directory, a size
                // that cannot be stored): why
    kSkip,      // left out by the include and exclude rules
    kUpToDate,  // the file there is the archive
    kFetch,     // fetched; `present` says what it replaces
  };
  Action action = Action::kFetch;
  Status why;
  Present present = Present::kMissing;  // kFetch: kMissing, kDiffers or kUnknown
};

// The decisions of one run, in listing order: a name refused by the
// listing (RestorePath) or by CheckRestoredPath, or whose path another
// archive of the run took already ("a//b" and "a/b" would write one file at
// once), is refused; a listed size that no download plans (a negative one,
// too many blocks: CheckArchiveRoom) fails; then the filter, then what is
// at the path (ExaminePresent with `may_hash`). `room`: also check that
// the file system of the target has room for the archive (the dry run;
// the real run's task checks it before it creates anything).
class RestorePlan {
 public:
  RestorePlan(const PathFilter& filter, const RestoreContext& c) : filter_(filter), c_(c) {}
  RestoreDecision Decide(const TreeItem& item, bool may_hash, bool room);

 private:
  const PathFilter& filter_;
  const RestoreContext& c_;
  // Paths of this run (on disk past a bound: a restore may take millions).
  std::unique_ptr<SpillMap> taken_ = std::make_unique<SpillMap>();
};

// The task: restores `item` (its name already checked), counting the bytes
// into `share`. kUpToDate when nothing had to be fetched; kSent (replaced
// when something else was there) once the file has its final name; kFailed
// with the reason otherwise (logged by the caller).
FileResult RestoreFile(const RestoreContext& c, const TreeItem& item, FileProgress* share);

}  // namespace ostrel
