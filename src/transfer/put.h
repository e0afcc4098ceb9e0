// The single-request upload: one local file as one archive with one streamed
// PUT. putWithRetry is the transfer of one file of PutArchive (its attempts
// are the kPut row of transfer/retry.h); put is one attempt.
//
// Thread safety: many tasks run at once in a directory upload; each attempt
// has its own client, connection, file handle and readers, and tasks share
// only the logger and the DNS cache.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "config/config.h"
#include "local/walked_file.h"
#include "transfer/transfer_services.h"

namespace ostrel {

// One file's single-request upload: the run's services (Cfg, RunLimit,
// Locks, Progress: each attempt starts the share over; Live and Pool are
// not used) and what is sent, how.
struct putParam : TransferServices {
  std::string Vault;
  std::string Archive;
  std::string FilePath;
  // The file the walk saw under FilePath (a directory run); unknown for a
  // file named on the command line.
  WalkedId Identity;
  // Bytes per second for this file; 0 or below: no limit (RunLimit, when
  // set, replaces it).
  int64_t LimitSpeed = 0;
  // Draw the progress bar while the file is sent.
  bool ShowProcessBar = false;
};

// The outcome of one file's upload task (single or multipart).
struct uploadRet {
  std::string Vault;
  std::string Archive;
  std::string FilePath;
  Status Err;             // OK when the archive was stored
  std::string SessionId;  // "X-SessionId" of a failure reply; empty otherwise
  std::string Etag;       // the file's content ETag when stored and known
  // The failure is the run's, not the file's (RefusesEveryFile,
  // transfer/retry.h): a tree run starts no further file.
  bool EndsRun = false;
};

// One attempt. Err is OK when the archive was stored; else its kind tells
// a local failure, the archive lock held (busy), no reply, or the HTTP status
// of the failure reply (whose reason, or the decoding error of the reply, is
// the text).
uploadRet put(const putParam& params);

// The transfer of one file: up to three attempts (another on 500-599, no
// reply or the lock held: the kPut row of transfer/retry.h). Returns the final
// attempt's result (Err OK when stored) to the caller, which reports it;
// nothing is logged here about the outcome.
uploadRet putWithRetry(const putParam& params);

// The single-file form's report of a failed putWithRetry:
// "put [%s] failed err=%s sessionid=%s".
void LogPutFailure(const uploadRet& ur);

}  // namespace ostrel
