// mputParam: the parameters of one file's multipart upload, filled by the
// commands that upload a file in blocks (MputArchive, Sync) and read by the
// multipart requests (multipart.h) and the pipeline (mput.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "local/etag.h"
#include "local/file_stamp.h"
#include "local/walked_file.h"

namespace ostrel {

class ArchiveLocks;
class LivePipelines;
class ThreadPool;
class FileProgress;
class TokenBucket;

struct mputParam {
  std::string Vault;     // target vault
  std::string Archive;   // target archive name
  std::string FilePath;  // the local file
  // The file the walk saw under FilePath (a directory run or Sync); unknown
  // for a file named on the command line. Every block is read from it only.
  WalkedId Identity;
  // The file's speed limit in bytes per second; 0 or below: no limit.
  int64_t LimitSpeed = 0;
  // The run's shared limit; when set it replaces LimitSpeed. Not owned.
  TokenBucket* RunLimit = nullptr;
  // Look up and keep resume records in the record store.
  bool Resume = false;
  // The upload to continue; empty opens a new one.
  std::string UploadId;
  // Carried from the command line; not used by the upload.
  int64_t Part = -1;
  // One entry per block: the service's ETag of a block already uploaded,
  // empty for a block still to send. An empty list stands for a new upload.
  std::vector<std::string> Etags;
  // The file's content ETag: the third part of the resume record's key.
  // Read it through ResolvedEtag(): it may still be being computed.
  std::string Etag;
  // Set when Etag is being computed beside the upload (no record of the
  // archive exists, so nothing waits for it before the first block): waits
  // for the hash and returns it, "" when the file could not be hashed.
  std::function<std::string()> EtagLater;
  // The file's ETag as an earlier pass hashed it (the sync walk), with the
  // file's stamp then: taken as the file's ETag while the stamp is unchanged,
  // so the file is not read again. Empty: none.
  StampedHash Walked;
  // Block size in bytes; a new upload takes the init reply's value.
  int64_t BlkSize = BLKSIZE;
  // Parallel block workers (at least 1).
  int Threads = 5;
  // Seconds between progress records.
  int DbInterval = 10;
  // Draw a progress bar per block; the commands pass false.
  bool ShowProcess = false;
  // The loaded configuration; must outlive the upload.
  const Config* Cfg = nullptr;
  // The run's set of held archive locks, released on an interrupt; nullptr
  // takes and releases the archive lock directly. Not owned.
  ArchiveLocks* Locks = nullptr;
  // The run's pipelines, whose progress an interrupt saves; nullptr: none.
  // Not owned.
  LivePipelines* Live = nullptr;
  // The run's threads, on which the block workers run; nullptr: each attempt
  // starts its own. Not owned.
  ThreadPool* Pool = nullptr;
  // The file's share of the run's progress (the status line, the summary):
  // every block's bytes are counted into it as they are sent. nullptr:
  // nothing counted. Not owned; outlives the upload.
  FileProgress* Progress = nullptr;

  // Etag, waiting for EtagLater first when it is set.
  const std::string& ResolvedEtag() {
    if (EtagLater) {
      Etag = EtagLater();
      EtagLater = nullptr;
    }
    return Etag;
  }
};

}  // namespace ostrel
