// The multipart upload of one file: the per-file task of MputArchive and
// Sync. mputWithRetry is the task: it finds out whether an earlier run left
// the upload half done, makes up to 100 attempts (the kMput row of
// transfer/retry.h) and returns the result;
// the command decides what to print. mput is one attempt (archive lock,
// file size, init, block list, pipeline, finish, forgetting the record);
// multiUploadData runs an attempt's block pipeline
// (transfer/block_pipeline.h).
//
// The download has the same shape (transfer/mdownload.h): a task that
// returns its result, attempts, and one pipeline per attempt.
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

// The task for one file; blocks until the archive is completed or given up.
//
// With Options.Resume (and Services.Store, which Resume needs) the first
// attempt starts from the resume record of (Vault, Archive, the file's
// content ETag), when there is one (no record: a new upload). An attempt
// that opened or continued an upload saved its progress under that key: the
// next one goes on from where it stopped unless the file's ETag changed in
// between; after any other attempt the record is looked up again (another
// run may have left one while this one waited for the archive lock). A
// record whose list does not fit the file's block count is dropped with a
// warning and a new upload is opened; so is, once, a record whose upload the
// service no longer knows (404). Without Resume every attempt starts from
// Options.UploadId and Options.Etags as given. Another attempt follows as
// the kMput row of transfer/retry.h says.
//
// Returns the final result to the caller, which reports it (nothing about
// the outcome is logged here): Err OK exactly when the archive was
// completed, else the last attempt's error. Options.Threads below 1 and an
// Etags list (given, with Resume off) whose length is not the block count
// are refused before anything is sent.
uploadRet mputWithRetry(const mputParam& params);

// The report of a failed mputWithRetry outside a directory run:
// "mput [%s] as [%s:%s] failed err=%s sessionid=%s".
void LogMputFailure(const uploadRet& ur);

// One attempt from `*up`, which it fills in as it goes (UploadId, BlkSize,
// Etags). Err is OK when the archive was completed; its resume record is
// then forgotten. Its kind decides another attempt (see mputWithRetry).
uploadRet mput(const mputParam& params, MputUpload* up);

// Runs the block pipeline of an attempt over up->Etags (one entry per
// block; empty entries are sent), storing each received ETag in its entry,
// and blocks until the attempt's pipeline has ended. The report: status 200
// and an OK err when every block was sent (the final progress record already
// queued), else the first failure.
// `opened`: the file as the attempt opened it, shared by the blocks (nullptr:
// each block opens it).
ErrInfo multiUploadData(const mputParam& params, MputUpload* up, int64_t fsize,
                        const FileRangeReader* opened = nullptr);

}  // namespace ostrel
