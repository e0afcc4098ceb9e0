// Multipart download: the size probe, one ranged block into the shared local
// file, one attempt of the block pipeline (transfer/block_pipeline.h), the
// attempts of one fetch (FetchBlocks), and the download task of one archive
// (FetchVerified): fetch, check what arrived, fetch once more on a mismatch.
// The task returns its result; the command (MDownloadArchive, or a tree
// restore) decides what to print, and owns the lock, the record store and
// the interrupt. The upload has the same shape (transfer/mput.h).
//
// The archive is cut into blocks of BLKSIZE bytes, numbered from 1. Block n
// covers bytes (n-1)*BLKSIZE up to and including min(n*BLKSIZE, size) - 1.
// The finished-block list has one entry per block plus entry 0, which is
// always 0: entry n is n once block n is written, 0 before.
//
// What holds for the local file: a block request only ever writes inside its
// own block's bytes, and a block is reported written only when exactly its
// bytes arrived (a server that ignores Range and sends the whole archive, or
// a body that ends early, fails the block with status 600 and the attempt is
// retried). So a list entry marked done always covers correct bytes.
//
// Thread safety: DownloadBlock runs on many workers at once, each with its
// own request and file descriptor; the blocks are disjoint, so only the
// opening of the file is serialised (the shared mutex). mdownloadData runs
// one attempt of the block pipeline (transfer/block_pipeline.h) at a time and
// joins every thread it started before it returns.
#pragma once

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "local/etag.h"
#include "transfer/block_pipeline.h"
#include "transfer/stored_hash.h"
#include "transfer/transfer_services.h"

namespace ostrel {

class LivePipelines;
class FileProgress;
class ThreadPool;
class MDownloadRecordMgr;
class TokenBucket;

// A block or a probe that receives no byte for this long fails (the block
// with status 600, so the attempt is retried): a stalled peer never hangs a
// download.
inline constexpr std::chrono::milliseconds kDownloadIdleLimit{std::chrono::seconds(300)};

// One failed block's report.
struct ErrorInfo {
  // FailureStatus(err) (transfer/retry.h): -1 local failure (signing, host,
  // address, local file); 600 no usable reply (transport failure, stall,
  // wrong length); else the HTTP status of an unexpected reply.
  int status = 0;
  Status err;
  int64_t partnumber = 0;
  std::string sessionid;  // X-SessionId of an unexpected reply, else ""
};

// Blocks of an archive of `archiveSize` bytes (0 for an empty archive).
int64_t MdownloadBlockCount(int64_t archiveSize);
// First and last byte (inclusive) of block `partnumber` (from 1).
void BlockByteRange(int64_t partnumber, int64_t archiveSize, int64_t* start, int64_t* end);

// A finished-block list read back from the record store, made fit for this
// archive and this local file. Returns false when it cannot serve (its
// length is not the block count + 1): the caller starts afresh. Otherwise
// clears, in place, every mark that cannot be trusted: entry 0, an entry n
// that is not n, and a block whose end lies beyond `fileSize` (the file was
// cut since), so those blocks are fetched again.
bool SanitizeResumeList(std::vector<int64_t>* list, int64_t archiveSize, int64_t fileSize);

// What one multipart download names: the run's services (Cfg, RunLimit,
// Live, Pool, Progress: each attempt starts the share at the blocks already
// written; Locks is not used) and the command's flags. The services must
// outlive every call that gets the parameters.
struct mdownloadParam : TransferServices {
  std::string Vault;
  std::string Archive;
  std::string Saveas;
  int64_t Expires = 0;  // URL lifetime in seconds; 0: no Expires
  bool Auth = true;     // sign the URLs
  int64_t Threads = 5;
  int64_t DbInterval = 10;   // seconds between progress records
  bool Resume = true;        // read, write and delete the progress record
  // Inactivity limit of every block request (tests shorten it).
  std::chrono::milliseconds IdleLimit = kDownloadIdleLimit;
  // The path the resume record is kept under; empty: Saveas. (A tree
  // restore writes through a descriptor path that changes from run to run.)
  std::string RecordPath;
  const std::string& RecordPathOrSaveas() const { return RecordPath.empty() ? Saveas : RecordPath; }
  // The local file, opened for writing by the caller; -1: Saveas, opened by
  // name. With a descriptor nothing is opened by name: every block is
  // written into it with pwrite, it is sized with ftruncate and the blocks
  // an earlier run saved are read from it; Saveas only names it in
  // messages. (A tree restore writes only through the file it created, so
  // no link swapped in for its name is ever written through.) Not owned.
  int SaveFd = -1;
  // Where the errno of the first failed local write goes (a full disk is
  // told apart from other failures); nullptr: nowhere. Not owned.
  std::atomic<int>* WriteErrno = nullptr;
  // Leave out the per-attempt and per-block info lines ("Downloading...",
  // "seqN", "download finished"): a tree restore logs one line per file.
  bool Quiet = false;
};

// The archive's size from a HEAD with the signed query and Authorization:
// OK and *archiveSize on status 200 with a decimal Content-Length. Failures
// set *archiveSize to 0 (except a bad Content-Length: the parser's value)
// and return the error: local and transport failures logged here, a status
// other than 200 (a reply failure) as "StatusCode: %d X-SessionId: %s " for
// the caller to log.
Status fetchArchiveSize(const std::string& vault, const std::string& archive, int64_t expires,
                        bool auth, const Config& cfg, int64_t* archiveSize);

// More blocks than this (an archive of 64 TiB) is no archive a download
// plans: a listed or probed size beyond it is refused before anything is
// sized by it.
inline constexpr int64_t kMaxDownloadBlocks = int64_t{1} << 24;

// Whether an archive of `size` bytes can be downloaded into a file system
// described by `vfs` (nullptr: its room is not known, only the size is
// checked) where a file there already holds `held` bytes (blocks are
// written in place): a negative size, more than kMaxDownloadBlocks blocks,
// or more bytes than the free space (of the superuser when running as
// root) plus `held` are refused, naming `where`. Nothing is allocated by
// the size before this says yes.
Status CheckArchiveRoom(int64_t size, const struct statvfs* vfs, int64_t held,
                        const std::string& where);

// Downloads block `partnumber` into p.Saveas at the block's offset (the file
// is created with mode 0666 (less the umask) when missing, never shortened): OK with
// out->bytes and out->value (the 20-byte SHA-1 digest of the bytes written,
// hashed as they arrived) when written, else the failure (logged here; a failure reply's
// body copied to standard output, its X-SessionId in out->sessionid). `mu`
// serialises the opening of the file among the workers of one download;
// the run's RunLimit, when set, holds the bytes back; `thread_idx` names
// the worker in messages. The block operation of the download's pipeline.
Status DownloadBlock(const mdownloadParam& p, int64_t partnumber, int64_t archiveSize,
                     int thread_idx, std::mutex& mu, BlockResult* out);

// The SHA-1 digest of each block an attempt of this run wrote, for the
// archive's ETag: entry n-1 for block n, empty for a block not (yet)
// written by this run.
using BlockDigests = std::vector<std::optional<BlockDigest>>;

// One attempt: fetches every block whose entry in *finishedBlocks is 0 (an
// empty list: every block; it is then sized to the block count + 1) with
// p.Threads workers, marking each written block in *finishedBlocks (also
// blocks written after another one failed). Returns OK when every block is
// written, else the first failure (logged as "multi download data,
// partnumber: ..."). *recorded gets the last progress-record result
// (normally OK). With p.Resume the progress is recorded every p.DbInterval
// seconds and at the end, and a complete download queues the record's
// deletion. `mrmgr` may be null when p.Resume is false. With `digests`
// (sized here to the block count) each block written gets its digest,
// hashed by its worker as the bytes arrived.
Status mdownloadData(MDownloadRecordMgr* mrmgr, const mdownloadParam& p, int64_t archiveSize,
                     std::vector<int64_t>* finishedBlocks, Status* recorded,
                     BlockDigests* digests = nullptr);

// The ETag of the downloaded file (p.SaveFd, else p.Saveas), which holds exactly the
// archive's `archiveSize` bytes: composed from the blocks' digests, with
// the blocks that have none (saved by an earlier run) hashed from the file.
Status DownloadedEtag(const mdownloadParam& p, int64_t archiveSize, const BlockDigests& digests,
                      std::string* etag);

// Attempts until every block of p.Saveas is written (or an attempt fails in
// a way another one cannot mend: the kMdownload row of transfer/retry.h), then makes the file
// exactly the archive's size. With `from_record` each attempt starts from
// the stored record (under p.RecordPath, else p.Saveas; as far as it fits
// the file; the first attempt says what it takes up), else from *runList,
// which every attempt updates. *recorded gets the last progress-record
// result. Failures are logged.
Status FetchBlocks(MDownloadRecordMgr& mrmgr, const mdownloadParam& p, int64_t archiveSize,
                   bool from_record, std::vector<int64_t>* runList, BlockDigests* digests,
                   Status* recorded);

// How a download task ended.
struct FetchOutcome {
  enum class Stage {
    kFetched,      // every block written, what arrived judged (not a mismatch)
    kFetchFailed,  // FetchBlocks failed: err (logged)
    kUnhashable,   // the ETag of what arrived could not be made: err
    kSizeDiffers,  // what arrived is not the listed size: err (logged)
    kMismatch,     // what arrived twice differs from the stored hash: etag
  };
  Stage stage = Stage::kFetched;
  Status err;
  std::string etag;  // the ETag of what arrived (kFetched, kMismatch)
  Status recorded;   // the last progress-record result
};

// The download task of an archive of `archiveSize` bytes into p.Saveas:
// FetchBlocks (from the resume record with p.Resume), then the ETag of what
// arrived, composed from the blocks' digests, judged by `check`. When the
// saved blocks are not the archive (a wrong size, a mismatch), their record
// goes, so neither a later fetch nor a later run starts from them; a first
// mismatch is logged by `check` and the whole archive is fetched once more.
FetchOutcome FetchVerified(MDownloadRecordMgr& mrmgr, const mdownloadParam& p,
                           int64_t archiveSize, const ArrivalCheck& check);

// After every block is written: makes `saveas` exactly `archiveSize` bytes
// long. A longer file (an older, bigger download) is cut; a missing one is
// created 0666 less the umask (an empty archive); a shorter one is an error,
// since some recorded block is not there.
Status FinishDownloadFile(const std::string& saveas, int64_t archiveSize);
// The same for the open file `fd` (named `saveas` in messages).
Status FinishDownloadFd(int fd, const std::string& saveas, int64_t archiveSize);

}  // namespace ostrel
