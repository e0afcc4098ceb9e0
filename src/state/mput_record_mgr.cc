#include "state/mput_record_mgr.h"

#include <memory>

#include "local/etag.h"

namespace ostrel {
namespace {

class QueuedMputRecord : public StoredRecord {
 public:
  explicit QueuedMputRecord(mputUploadRecord rec) : rec_(std::move(rec)) {}
  const std::string& Key() const override { return rec_.Recordkey; }
  std::string Encode() const override { return EncodeRecord(rec_); }

 private:
  mputUploadRecord rec_;
};

}  // namespace

mputRecordMgr::mputRecordMgr() : store_("wait mput recorder background finish...") {}

std::string mputRecordMgr::MputRecordKey(std::string_view vault, std::string_view archive,
                                         std::string_view etag) {
  std::string key;
  key.reserve(vault.size() + archive.size() + etag.size() + 2);
  key.append(vault).append("|").append(archive).append("|").append(etag);
  return key;
}

Status mputRecordMgr::FetchMputProcess(std::string_view vault, std::string_view archive,
                                       std::string_view etag, mputUploadRecord* rec) {
  *rec = mputUploadRecord();
  std::string value;
  if (Status st = store_.Fetch(MputRecordKey(vault, archive, etag), "no mput upload record", &value); !st.ok()) return st;
  if (!DecodeRecord(value, rec).ok()) return Status::Error("decode mput record error");
  return Status::OK();
}

Status mputRecordMgr::LoadResumeInfo(std::string_view vault, std::string_view archive,
                                     const std::string& filename,
                                     std::vector<std::string>* etags, std::string* uploadid) {
  etags->clear();
  uploadid->clear();
  std::string etag;
  Status st = Etag(filename, &etag);
  if (!st.ok()) return st;
  mputUploadRecord rec;
  st = FetchMputProcess(vault, archive, etag, &rec);
  if (!st.ok()) return st;
  if (rec.Etags) *etags = std::move(*rec.Etags);
  *uploadid = std::move(rec.UploadId);
  return Status::OK();
}

Status mputRecordMgr::RecordMputProcess(std::string_view vault, std::string_view archive,
                                        std::string_view /*filename*/, std::string_view uploadid,
                                        std::string_view etag,
                                        const std::vector<std::string>& etags) {
  mputUploadRecord rec;
  rec.Vault = vault;
  rec.Archive = archive;
  rec.UploadId = uploadid;
  rec.Recordkey = MputRecordKey(vault, archive, etag);

  if (Status st = store_.GetForUpdate(rec.Recordkey, &rec); !st.ok()) return st;
  rec.Etags = etags;  // the caller keeps changing its list: queue a copy
  store_.QueueWrite(std::make_unique<QueuedMputRecord>(std::move(rec)));
  return Status::OK();
}

void mputRecordMgr::DeleteMputRecord(std::string_view vault, std::string_view archive,
                                     std::string_view etag) {
  store_.QueueDelete(MputRecordKey(vault, archive, etag));
}

}  // namespace ostrel
