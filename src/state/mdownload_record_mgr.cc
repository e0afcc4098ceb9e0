#include "state/mdownload_record_mgr.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/syserror.h"

namespace ostrel {
namespace {

class QueuedMdownloadRecord : public StoredRecord {
 public:
  explicit QueuedMdownloadRecord(MDownloadRecord rec) : rec_(std::move(rec)) {}
  const std::string& Key() const override { return rec_.Recordkey; }
  std::string Encode() const override { return EncodeRecord(rec_); }

 private:
  MDownloadRecord rec_;
};

}  // namespace

MDownloadRecordMgr::MDownloadRecordMgr() : store_("wait Mdownload recorder background finish...") {}

std::string MDownloadRecordMgr::MdownloadRecordKey(std::string_view vault,
                                                   std::string_view archive,
                                                   std::string_view filepath) {
  std::string key;
  key.reserve(vault.size() + archive.size() + filepath.size() + 2);
  key.append(vault).append("|").append(archive).append("|").append(filepath);
  return key;
}

Status MDownloadRecordMgr::FetchMdownloadProcess(std::string_view vault, std::string_view archive,
                                                 std::string_view filepath, MDownloadRecord* rec) {
  *rec = MDownloadRecord();
  std::string value;
  if (Status st = store_.Fetch(MdownloadRecordKey(vault, archive, filepath), "no mdownload record found", &value); !st.ok()) return st;
  if (!DecodeRecord(value, rec).ok()) return Status::Error("decode mdownload record error");
  return Status::OK();
}

Status MDownloadRecordMgr::LoadResumeInfo(std::string_view vault, std::string_view archive,
                                          const std::string& filepath,
                                          std::vector<int64_t>* finishedBlocks) {
  finishedBlocks->clear();
  struct stat st;
  if (::lstat(filepath.c_str(), &st) != 0) {
    return PathError("lstat", filepath, errno);
  }
  MDownloadRecord rec;
  Status s = FetchMdownloadProcess(vault, archive, filepath, &rec);
  if (!s.ok()) return s;
  if (rec.BlockList) *finishedBlocks = std::move(*rec.BlockList);
  return Status::OK();
}

Status MDownloadRecordMgr::RecordMdownloadProcess(std::string_view vault,
                                                  std::string_view archive,
                                                  std::string_view filepath,
                                                  const std::vector<int64_t>& BlockList) {
  MDownloadRecord rec;
  rec.Vault = vault;
  rec.Archive = archive;
  rec.Recordkey = MdownloadRecordKey(vault, archive, filepath);

  if (Status st = store_.GetForUpdate(rec.Recordkey, &rec); !st.ok()) return st;
  rec.BlockList = BlockList;  // a copy: the pipeline goes on changing its list
  store_.QueueWrite(std::make_unique<QueuedMdownloadRecord>(std::move(rec)));
  return Status::OK();
}

void MDownloadRecordMgr::DeleteMdownloadRecord(std::string_view vault, std::string_view archive,
                                               std::string_view filepath) {
  store_.QueueDelete(MdownloadRecordKey(vault, archive, filepath));
}

}  // namespace ostrel
