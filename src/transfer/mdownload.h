// Multipart download: the size probe, one ranged block into the shared local
// file, and one attempt of the block pipeline (workers, collector, exit
// watcher, error watcher). The command's driver (commands/mdownload.cc)
// repeats attempts and owns the lock, the record store and the interrupt.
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
// Thread safety: MultiDownloadSingleBlock runs on many workers at once, each
// with its own request and file descriptor; the blocks are disjoint, so only
// the opening of the file is serialised (the shared mutex). mdownloadData
// runs one attempt at a time and joins every thread it started before it
// returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/status.h"
#include "config/config.h"
#include "local/etag.h"

namespace ostrel {

class FileProgress;
class MDownloadRecordMgr;

// A block or a probe that receives no byte for this long fails (the block
// with status 600, so the attempt is retried): a stalled peer never hangs a
// download.
inline constexpr std::chrono::milliseconds kDownloadIdleLimit{std::chrono::seconds(300)};

// Attempts of one run, and the statuses that start another one.
inline constexpr int kMdownloadAttempts = 10;
bool MdownloadRetryable(int status);  // 500-599, 408, 600

// One failed block's report on the pipeline's error queue.
struct ErrorInfo {
  // -1 local failure (signing, host, address, local file); 600 no usable
  // reply (transport failure, stall, wrong length); else the HTTP status of
  // an unexpected reply. The exit watcher uses 200 with an OK err for "no
  // failure".
  int status = 0;
  Status err;
  int64_t partnumber = 0;
  std::string sessionid;  // X-SessionId of an unexpected reply, else ""
};

// Blocks of an archive of `archiveSize` bytes (0 for an empty archive).
int64_t MdownloadBlockCount(int64_t archiveSize);
// First and last byte (inclusive) of block `partnumber` (from 1).
void BlockByteRange(int64_t partnumber, int64_t archiveSize, int64_t* start, int64_t* end);

// Each worker's share of a total speed limit: speedlimit / threads, or
// speedlimit / blocks when there are fewer blocks than threads (integer
// division). 0 or less: that worker runs unthrottled.
int64_t SpeedShare(int64_t speedlimit, int64_t threads, int64_t blocks);

// A finished-block list read back from the record store, made fit for this
// archive and this local file. Returns false when it cannot serve (its
// length is not the block count + 1): the caller starts afresh. Otherwise
// clears, in place, every mark that cannot be trusted: entry 0, an entry n
// that is not n, and a block whose end lies beyond `fileSize` (the file was
// cut since), so those blocks are fetched again.
bool SanitizeResumeList(std::vector<int64_t>* list, int64_t archiveSize, int64_t fileSize);

// What one multipart download names: the command's flags and the
// configuration. `Cfg` must outlive every call that gets the parameters.
struct mdownloadParam {
  std::string Vault;
  std::string Archive;
  std::string Saveas;
  int64_t Expires = 0;  // URL lifetime in seconds; 0: no Expires
  bool Auth = true;     // sign the URLs
  int64_t Threads = 5;
  int64_t DbInterval = 10;   // seconds between progress records
  int64_t SpeedLimit = -1;   // total bytes per second; 0 or less: none
  bool Resume = true;        // read, write and delete the progress record
  const Config* Cfg = nullptr;
  // Inactivity limit of every block request (tests shorten it).
  std::chrono::milliseconds IdleLimit = kDownloadIdleLimit;
  // The download's share of the run's progress (the status line): each
  // attempt starts it at the blocks already written, and every block's bytes
  // are counted into it as they arrive. nullptr: nothing counted. Not owned.
  FileProgress* Progress = nullptr;
};

// The archive's size from a HEAD with the signed query and Authorization:
// OK and *archiveSize on status 200 with a decimal Content-Length. Failures
// set *archiveSize to 0 (except a bad Content-Length: the parser's value)
// and return the error: local and transport failures logged here, a status
// other than 200 as "StatusCode: %d X-SessionId: %s " for the caller to log.
Status fetchArchiveSize(const std::string& vault, const std::string& archive, int64_t expires,
                        bool auth, const Config& cfg, int64_t* archiveSize);

// Downloads block `partnumber` into p.Saveas at the block's offset (the file
// is created with mode 0744 when missing, never shortened). Exactly one of:
// `partnumber` on chRsp (written), one ErrorInfo on chErr (failed); a closed
// queue drops the report. `mu` serialises the opening of the file among the
// workers of one download; `speedlimit` is this worker's share (0 or less:
// none); `thread_idx` names the worker in messages.
void MultiDownloadSingleBlock(const mdownloadParam& p, int64_t partnumber, int64_t archiveSize,
                              Chan<int64_t>& chRsp, Chan<ErrorInfo>& chErr, int thread_idx,
                              std::mutex& mu, int64_t speedlimit);

// One attempt: fetches every block whose entry in *finishedBlocks is 0 (an
// empty list: every block; it is then sized to the block count + 1) with
// p.Threads workers, marking each written block in *finishedBlocks. Returns
// 0 with *err = the last progress-record result (normally OK) when every
// block is written, else the first failure's status with its error in
// *err. With p.Resume the collector records progress every p.DbInterval
// seconds and at the end, and a complete download queues the record's
// deletion. `mrmgr` may be null when p.Resume is false.
int mdownloadData(MDownloadRecordMgr* mrmgr, const mdownloadParam& p, int64_t archiveSize,
                  std::vector<int64_t>* finishedBlocks, Status* err);

// After every block is written: makes `saveas` exactly `archiveSize` bytes
// long. A longer file (an older, bigger download) is cut; a missing one is
// created with mode 0744 (an empty archive); a shorter one is an error,
// since some recorded block is not there.
Status FinishDownloadFile(const std::string& saveas, int64_t archiveSize);

}  // namespace ostrel
