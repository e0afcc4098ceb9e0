// MDownloadRecordMgr: the resume record store of multipart downloads
// (ResumeStore<MDownloadRecord>, state/resume_store.h). One record per
// (vault, archive, local path): the per-block finished marks, so an
// interrupted download continues in a later run. The database lies in
// MdownloadLevelDbDir(vault, archive) (state/appdir.h).
//
// Thread safety: as RecordStore (state/record_store.h): any thread, at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "state/resume_store.h"

namespace ostrel {

class MDownloadRecordMgr : public ResumeStore<MDownloadRecord> {
 public:
  // vault + "|" + archive + "|" + filepath, unescaped.
  static std::string MdownloadRecordKey(std::string_view vault, std::string_view archive,
                                        std::string_view filepath) {
    return Key(vault, archive, filepath);
  }

  // Errors: "no mdownload record found", "decode mdownload record error",
  // "no init writedb".
  Status FetchMdownloadProcess(std::string_view vault, std::string_view archive,
                               std::string_view filepath, MDownloadRecord* rec) {
    return Find(vault, archive, filepath, rec);
  }

  // What a download into `filepath` can resume from. No local file (or any
  // failure of lstat, which does not follow a link): that error ("lstat
  // <path>: no such file or directory"), and no lookup is made. On a fetch
  // error *finishedBlocks is emptied and the error returned.
  Status LoadResumeInfo(std::string_view vault, std::string_view archive,
                        const std::string& filepath, std::vector<int64_t>* finishedBlocks);

  // Saves a download's progress (queued); a copy of BlockList, taken here,
  // replaces the stored list. Read and decode errors as mputRecordMgr's.
  Status RecordMdownloadProcess(std::string_view vault, std::string_view archive,
                                std::string_view filepath, const std::vector<int64_t>& BlockList);

  void DeleteMdownloadRecord(std::string_view vault, std::string_view archive,
                             std::string_view filepath) {
    Forget(vault, archive, filepath);
  }
};

}  // namespace ostrel
