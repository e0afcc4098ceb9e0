// mputRecordMgr: the resume record store of multipart uploads
// (ResumeStore<mputUploadRecord>, state/resume_store.h). One record per
// (vault, archive, file content): the service's upload id and the ETags of
// the parts already sent, so an interrupted upload continues in a later run.
// The database lies in MputLevelDbDir(params) of the task (state/appdir.h).
//
// Use: set DbDir, Init(); per file FetchMputProcess, then RecordMputProcess
// at the pipeline's pace; when the upload completes, DeleteMputRecord;
// WaitBackgroundJobs at the end of the run.
//
// Thread safety: as RecordStore (state/record_store.h): any thread, at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "state/resume_store.h"

namespace ostrel {

class mputRecordMgr : public ResumeStore<mputUploadRecord> {
 public:
  // vault + "|" + archive + "|" + etag, unescaped.
  static std::string MputRecordKey(std::string_view vault, std::string_view archive,
                                   std::string_view etag) {
    return Key(vault, archive, etag);
  }

  // The record under MputRecordKey(vault, archive, etag) in the live
  // database. Errors: "no mput upload record" (absent or unreadable),
  // "decode mput record error", "no init writedb".
  Status FetchMputProcess(std::string_view vault, std::string_view archive,
                          std::string_view etag, mputUploadRecord* rec) {
    return Find(vault, archive, etag, rec);
  }

  // Saves an upload's progress (queued; written by the worker). A stored
  // record's fields win over `uploadid` (an upload keeps its id); `etags` is
  // copied here and replaces the stored list. A stored value that cannot be
  // read or decoded is queued for deletion and its error returned. `filename`
  // is not used.
  Status RecordMputProcess(std::string_view vault, std::string_view archive,
                           std::string_view filename, std::string_view uploadid,
                           std::string_view etag, const std::vector<std::string>& etags);

  // Queues the deletion of the record under MputRecordKey(vault, archive,
  // etag): the upload of that content is finished.
  void DeleteMputRecord(std::string_view vault, std::string_view archive, std::string_view etag) {
    Forget(vault, archive, etag);
  }
};

}  // namespace ostrel
