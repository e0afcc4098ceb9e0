// The multipart upload of one file: the per-file task of MputArchive and
// Sync. mputWithRetry finds out whether an earlier run left the upload half
// done, makes up to 100 attempts, and reports; mput is one attempt (archive
// lock, file size, init, block list, pipeline, finish); multiUploadData runs
// an attempt's block pipeline (transfer/block_pipeline.h).
//
// Thread safety: any number of tasks may run at once for different files
// with one record store. A task's pipeline threads live for one attempt and
// are all joined before the attempt returns.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "transfer/multipart.h"
#include "transfer/mput_param.h"
#include "transfer/put.h"

namespace ostrel {

class mputRecordMgr;

// Attempts of one multipart task.
inline constexpr int kMputAttempts = 100;

// The task for one file; blocks until the archive is completed or given up.
//
// Before each attempt, with params.Resume and a store, the resume record of
// (Vault, Archive, the file's content ETag) replaces UploadId and Etags (no
// record: a new upload); params.Etag becomes the file's ETag. A record whose
// list does not fit the file's block count is dropped with a warning and a
// new upload is opened. Without Resume every attempt starts from `params` as
// given. Another attempt follows at once when Retryable(Err) (transfer/retry.h).
//
// Returns the final result to the caller, which reports it (nothing about
// the outcome is logged here): Err OK exactly when the archive was
// completed, else the last attempt's error.
//
// `mrmgr` must be given whenever params.Resume is set. params.Threads below 1
// and an Etags list (given, with Resume off) whose length is not the block
// count are refused before anything is sent.
uploadRet mputWithRetry(mputParam params, mputRecordMgr* mrmgr);

// The report of a failed mputWithRetry outside a directory run:
// "mput [%s] as [%s:%s] failed err=%s sessionid=%s".
void LogMputFailure(const uploadRet& ur);

// One attempt. `params` is the attempt's own copy: UploadId, BlkSize and
// Etags are filled in as the attempt goes. Err is OK when the archive was
// completed; its kind decides another attempt (see mputWithRetry).
uploadRet mput(mputParam& params, mputRecordMgr* mrmgr);

// Runs the block pipeline of an attempt over params.Etags (one entry per
// block; empty entries are sent), storing each received ETag in its entry,
// and blocks until the attempt's pipeline has ended. The report: status 200
// and an OK err when every block was sent (the final progress record already
// queued), else the first failure.
ErrInfo multiUploadData(mputParam& params, mputRecordMgr* mrmgr, int64_t fsize);

}  // namespace ostrel
