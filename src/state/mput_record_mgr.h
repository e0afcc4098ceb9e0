// mputRecordMgr: the resume record store of multipart uploads. One record per
// (vault, archive, file content): the service's upload id and the ETags of
// the parts already sent, so an interrupted upload continues in a later run.
// The database lies in MputLevelDbDir(params) of the task (state/appdir.h).
//
// Use: set DbDir, Init(); per file LoadResumeInfo, then RecordMputProcess at
// the pipeline's pace; when the upload completes, DeleteMputRecord (or
// DeleteRecordChan with the key); WaitBackgroundJobs at the end of the run.
//
// Thread safety: as RecordStore (state/record_store.h): any thread, at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "state/record_store.h"
#include "state/records.h"

namespace ostrel {

class mputRecordMgr {
 public:
  mputRecordMgr();

  // The database directory; set before Init.
  std::string& DbDir() { return store_.DbDir; }
  Status Init() { return store_.Init(); }

  // vault + "|" + archive + "|" + etag, unescaped.
  static std::string MputRecordKey(std::string_view vault, std::string_view archive,
                                   std::string_view etag);

  // The record under MputRecordKey(vault, archive, etag) in the live
  // database. Errors: "no mput upload record" (absent or unreadable),
  // "decode mput record error", "no init writedb".
  Status FetchMputProcess(std::string_view vault, std::string_view archive,
                          std::string_view etag, mputUploadRecord* rec);

  // What an upload of `filename` can resume from: computes the file's ETag
  // (its error is returned as is) and fetches the record; on a fetch error
  // *etags and *uploadid are emptied and the error is returned.
  Status LoadResumeInfo(std::string_view vault, std::string_view archive,
                        const std::string& filename, std::vector<std::string>* etags,
                        std::string* uploadid);

  // Saves an upload's progress (queued; written by the worker). A stored
  // record's fields win over `uploadid` (an upload keeps its id); `etags` is
  // copied here and replaces the stored list. A stored value that cannot be
  // read or decoded is queued for deletion and its error returned. `filename`
  // is not used.
  Status RecordMputProcess(std::string_view vault, std::string_view archive,
                           std::string_view filename, std::string_view uploadid,
                           std::string_view etag, const std::vector<std::string>& etags);

  // Queues the deletion of the record under MputRecordKey(vault, archive, etag).
  void DeleteMputRecord(std::string_view vault, std::string_view archive, std::string_view etag);
  // Queues the deletion of a record by its key (a finished transfer's driver).
  void DeleteRecordChan(std::string key) { store_.QueueDelete(std::move(key)); }

  // See RecordStore::WaitBackgroundJobs; logs "wait mput recorder background
  // finish..." when it has to wait.
  void WaitBackgroundJobs() { store_.WaitBackgroundJobs(); }

  RecordStore& store() { return store_; }

 private:
  RecordStore store_;
};

}  // namespace ostrel
