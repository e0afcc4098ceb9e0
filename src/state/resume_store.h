// ResumeStore<Record>: the resume record store of one kind of multipart
// transfer, over RecordStore (state/record_store.h). It alone builds the
// records' keys:
//   vault + "|" + archive + "|" + which, unescaped,
// where `which` tells transfers of one archive apart: the content's ETag for
// an upload, the local path for a download. Stored keys and values are read
// by every later version of the tool, so neither form changes.
//
// What a transfer does with it: Find the record to resume from, Save its
// progress (queued), Forget it once the archive is stored, and ask
// MayHaveRecords(vault, archive) to skip work only a record could need.
//
// The two stores, mputRecordMgr and MDownloadRecordMgr, are this template
// over their record types (state/mput_record_mgr.h, state/mdownload_record_mgr.h);
// RecordKind<Record> gives each its texts.
//
// Thread safety: as RecordStore: any thread, at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "state/record_store.h"
#include "state/records.h"

namespace ostrel {

// The texts of one kind of record: what WaitBackgroundJobs logs when it
// waits, and the errors of Find for a missing and an undecodable record.
template <typename Record>
struct RecordKind;

template <>
struct RecordKind<mputUploadRecord> {
  static constexpr const char* kWaitMessage = "wait mput recorder background finish...";
  static constexpr const char* kMissing = "no mput upload record";
  static constexpr const char* kUndecodable = "decode mput record error";
};

template <>
struct RecordKind<MDownloadRecord> {
  static constexpr const char* kWaitMessage = "wait Mdownload recorder background finish...";
  static constexpr const char* kMissing = "no mdownload record found";
  static constexpr const char* kUndecodable = "decode mdownload record error";
};

template <typename Record>
class ResumeStore {
 public:
  ResumeStore() : store_(RecordKind<Record>::kWaitMessage) {}

  // The database directory; set before Init.
  std::string& DbDir() { return store_.DbDir; }
  Status Init() { return store_.Init(); }

  static std::string Key(std::string_view vault, std::string_view archive, std::string_view which) {
    std::string key;
    key.reserve(vault.size() + archive.size() + which.size() + 2);
    key.append(vault).append("|").append(archive).append("|").append(which);
    return key;
  }

  // The record under Key(vault, archive, which) in the live database into
  // *rec (reset first). Errors: RecordKind's missing text (absent or
  // unreadable), its undecodable text, "no init writedb".
  Status Find(std::string_view vault, std::string_view archive, std::string_view which, Record* rec) {
    *rec = Record();
    std::string value;
    if (Status st = store_.Fetch(Key(vault, archive, which), RecordKind<Record>::kMissing, &value);
        !st.ok()) {
      return st;
    }
    if (!DecodeRecord(value, rec).ok()) return Status::Error(RecordKind<Record>::kUndecodable);
    return Status::OK();
  }

  // Queues the progress of the transfer `which` of `seed.Vault`'s
  // `seed.Archive`: the stored record, read over `seed` (a stored field wins
  // over seed's), then `progress(&rec)` sets what this save changes. A stored
  // value that cannot be read or decoded is queued for deletion and its
  // error returned.
  template <typename Progress>
  Status Save(std::string_view which, Record seed, Progress&& progress) {
    seed.Recordkey = Key(seed.Vault, seed.Archive, which);
    if (Status st = store_.GetForUpdate(seed.Recordkey, &seed); !st.ok()) return st;
    progress(&seed);
    store_.QueueWrite(std::make_unique<Queued>(std::move(seed)));
    return Status::OK();
  }

  // Queues the deletion of the record of transfer `which`.
  void Forget(std::string_view vault, std::string_view archive, std::string_view which) {
    store_.QueueDelete(Key(vault, archive, which));
  }

  // False only when no record of any transfer of `archive` of `vault` is
  // stored (RecordStore::MayHaveKeyPrefix).
  bool MayHaveRecords(std::string_view vault, std::string_view archive) {
    std::string prefix;
    prefix.append(vault).append("|").append(archive).append("|");
    return store_.MayHaveKeyPrefix(prefix);
  }

  // See RecordStore::WaitBackgroundJobs; logs the kind's wait message when
  // it has to wait.
  void WaitBackgroundJobs() { store_.WaitBackgroundJobs(); }

  RecordStore& store() { return store_; }

 private:
  class Queued : public StoredRecord {
   public:
    explicit Queued(Record rec) : rec_(std::move(rec)) {}
    const std::string& Key() const override { return rec_.Recordkey; }
    std::string Encode() const override { return EncodeRecord(rec_); }

   private:
    Record rec_;
  };

  RecordStore store_;
};

}  // namespace ostrel
