/*
 * Reads the saved finished marks back as the starting point of a resumed download, and queues new
 * marks through the inherited store as blocks complete.
 */
#include "state/mdownload_record_mgr.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/syserror.h"

namespace ostrel {

Status MDownloadRecordMgr::LoadResumeInfo(std::string_view vault, std::string_view archive,
                                          const std::string& filepath,
                                          std::vector<int64_t>* finishedBlocks) {
  // Emptied before anything can fail, so no error leaves the caller with marks from an earlier
  // call.
  finishedBlocks->clear();
  struct stat st;
  if (::lstat(filepath.c_str(), &st) != 0) {
    return PathError("lstat", filepath, errno);
  }
  MDownloadRecord rec;
  Status s = FetchMdownloadProcess(vault, archive, filepath, &rec);
  if (!s.ok()) return s;
  // A record without a list still gives OK, with no finished blocks.
  if (rec.BlockList) *finishedBlocks = std::move(*rec.BlockList);
  return Status::OK();
}

Status MDownloadRecordMgr::RecordMdownloadProcess(std::string_view vault,
                                                  std::string_view archive,
                                                  std::string_view filepath,
                                                  const std::vector<int64_t>& BlockList) {
  // The seed carries vault and archive because Save is otherwise handed only the path.
  MDownloadRecord seed;
  seed.Vault = vault;
  seed.Archive = archive;
  // A copy: the pipeline goes on changing its list.
  return Save(filepath, std::move(seed), [&BlockList](MDownloadRecord* rec) { rec->BlockList = BlockList; });
}

}  // namespace ostrel
