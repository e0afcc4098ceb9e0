// mputParam: one file's multipart upload as the commands that upload a file
// in blocks (MputArchive, Sync) ask for it: what is sent (MputTarget), how
// (MputOptions) and with what (MputServices, the run's shared services).
// MputUpload is the state of one upload as its attempts build it: the
// service's upload id, the block ETags, the block size and the file's
// content ETag. The task (transfer/mput.h) owns it; the requests
// (transfer/multipart.h) read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "local/etag.h"
#include "local/file_stamp.h"
#include "local/walked_file.h"
#include "transfer/transfer_services.h"

namespace ostrel {

class BlockTransform;
class mputRecordMgr;

// What is sent: the local file and the archive it becomes.
struct MputTarget {
  std::string Vault;     // target vault
  std::string Archive;   // target archive name
  std::string FilePath;  // the local file
  // The file the walk saw under FilePath (a directory run or Sync); unknown
  // for a file named on the command line. Every block is read from it only.
  WalkedId Identity;
  // The file's ETag as an earlier pass hashed it (the sync walk), with the
  // file's stamp then: taken as the file's ETag while the stamp is unchanged,
  // so the file is not read again. Empty: none.
  StampedHash Walked;
  // What is stored instead of the file's bytes (transfer/block_transform.h);
  // nullptr: the file as it is. Not owned; outlives the task.
  BlockTransform* Transform = nullptr;
};

// How it is sent: the command's choices.
struct MputOptions {
  // Parallel block workers (at least 1).
  int Threads = 5;
  // Seconds between progress records.
  int DbInterval = 10;
  // The file's speed limit in bytes per second; 0 or below: no limit.
  int64_t LimitSpeed = 0;
  // Look up and keep resume records in the record store.
  bool Resume = false;
  // Without Resume: the upload to continue (empty opens a new one) and the
  // ETags of its blocks already stored, one entry per block, empty for a
  // block still to send (empty list: every block is sent).
  std::string UploadId;
  std::vector<std::string> Etags;
};

// With what: the run's services (RunLimit replaces LimitSpeed when set) and
// its resume record store, none owned; each outlives the upload.
struct MputServices : TransferServices {
  // The resume record store; needed when Resume is set.
  mputRecordMgr* Store = nullptr;
};

struct mputParam {
  MputTarget Target;
  MputOptions Options;
  MputServices Services;
};

// One upload as its attempts build it.
struct MputUpload {
  // The service's upload id; empty until the init request opens one.
  std::string UploadId;
  // One entry per block: the service's ETag of a block already uploaded,
  // empty for a block still to send. An empty list stands for a new upload.
  std::vector<std::string> Etags;
  // Block size in bytes; a new upload takes the init reply's value.
  int64_t BlkSize = BLKSIZE;
  // The file's content ETag: what the resume record is kept under and what
  // the stored archive is checked against. Read it through ResolvedEtag():
  // it may still be being computed.
  std::string Etag;
  // Set while Etag is being computed beside the upload: waits for the hash
  // and returns it, "" when the file could not be hashed.
  std::function<std::string()> EtagLater;
  // The SHA-1 of each segment of the bytes the blocks carried
  // (SentSegment(BlkSize) bytes, the last one shorter), one entry per
  // segment; none for a segment this task has not sent (a block an earlier
  // run stored). Checked against Etag before the finish.
  std::vector<std::optional<BlockDigest>> Sent;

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
