// RecordStore: the machinery both resume record stores share (see
// state/mput_record_mgr.h, state/mdownload_record_mgr.h). One LevelDB
// database in a directory of its own; reads run on the caller's thread
// against the live database; writes and deletions are queued and applied by
// one background worker, so transfer threads never wait for the disk.
//
// Order: the worker applies the writes in queue order and the deletions in
// queue order (what is queued when it wakes, as one LevelDB write batch), and a deletion never before a write that was queued earlier
// (by the same thread, or by any thread before the deletion was queued), nor
// a write before an earlier queued deletion. So "save the final progress,
// then queue the deletion" always leaves no record behind.
//
// Life: set DbDir, Init() (opens the database, creating its directory and
// parents, and starts the worker), use, WaitBackgroundJobs() at the end of
// the command (lets queued work finish, the item the worker holds included,
// then closes the database). The destructor stops the worker after applying
// what is still queued, and closes the database if still open. A store is
// not re-opened once closed: later operations fail with "no init writedb".
//
// Thread safety: every public operation may be called from any number of
// threads at once. `M` serialises opening and closing against every use of
// the database handle (shared for use, exclusive for open and close), so the
// database is never closed under a read or a write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/pending_count.h"
#include "base/status.h"

namespace leveldb {
class DB;
class Snapshot;
}  // namespace leveldb

namespace ostrel {

inline constexpr int64_t WRITE_CHAN_SIZE = 1000;
inline constexpr int64_t DELETE_CHAN_SIZE = 1000;

// A record as the worker writes it: its key and its stored form. Encoding
// runs on the worker, not on the thread that queued the record.
class StoredRecord {
 public:
  virtual ~StoredRecord() = default;
  virtual const std::string& Key() const = 0;
  virtual std::string Encode() const = 0;
};

class RecordStore {
 public:
  // `wait_message` is logged at debug level when WaitBackgroundJobs has to
  // wait ("wait mput recorder background finish...").
  explicit RecordStore(std::string wait_message);
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // The database directory; set before Init.
  std::string DbDir;

  // Opens the database in DbDir (creating it and its parents) with default
  // options, repairing or replacing a damaged one with a warning
  // (state/db_recovery.h), takes a read snapshot and starts the worker. A
  // failure is logged
  // at error level ("open writeleveldb: " or "open snapshot: " and the
  // database's text, e.g. another process holding it) and returned. Again
  // after success: OK, nothing done.
  Status Init();

  enum class Lookup {
    kFound,       // *value holds the stored value
    kAbsent,      // no value under the key
    kUnreadable,  // the database could not read it: *err holds its text
    kClosed,      // the store is not open and cannot be opened: *err is "no init writedb"
  };
  // Reads `key` from the live database into *value (queued writes may not be
  // visible yet).
  Lookup Get(const std::string& key, std::string* value, Status* err);
  // Get as the record managers report a lookup: OK with *value when found;
  // the closed store's "no init writedb" unchanged; a miss or a read error
  // as NotFound(`missing`) (the manager's own "no ... record" text).
  Status Fetch(const std::string& key, std::string_view missing, std::string* value);
  // The stored record a progress record updates: decodes the value under
  // `key` into *rec (DecodeRecord of state/records.h) and keeps `key` as its
  // Recordkey, so the progress lands where the next run looks; *rec stays
  // as it is when nothing is stored. A value that cannot be read or decoded
  // is queued for deletion (a damaged record must not block later runs) and
  // its error returned; a closed store's error is returned as is.
  template <typename Record>
  Status GetForUpdate(const std::string key, Record* rec) {  // a copy: *rec may hold it
    std::string value;
    Status err;
    switch (Get(key, &value, &err)) {
      case Lookup::kAbsent:
        return Status::OK();
      case Lookup::kClosed:
        return err;
      case Lookup::kUnreadable:
        break;
      case Lookup::kFound:
        err = DecodeRecord(value, rec);
        rec->Recordkey = key;
        break;
    }
    if (!err.ok()) QueueDelete(key);
    return err;
  }

  // False only when no key beginning with `prefix` is in the database once
  // the queue is applied; true when one is, or when the store cannot tell
  // (never opened, or its keys could not be read). Answered from the keys
  // read at Init and kept as writes and deletions are queued, without
  // reading the database. Lets an upload skip work that only a stored record
  // could need.
  bool MayHaveKeyPrefix(const std::string& prefix);

  // Queues a write, waiting while WRITE_CHAN_SIZE writes are pending.
  void QueueWrite(std::unique_ptr<StoredRecord> rec);
  // Queues the deletion of `key`, waiting while DELETE_CHAN_SIZE deletions
  // are pending. The transfer drivers call this directly when a transfer
  // completes.
  void QueueDelete(std::string key);

  // Nothing pending (no queued item and the worker idle): returns at once,
  // the database stays open. Otherwise logs the wait message at debug level,
  // waits until everything queued so far is applied, and closes the database.
  void WaitBackgroundJobs();

  // Waits until everything queued so far is applied (the item the worker
  // holds included); the database stays open. What a transfer calls at the
  // end of an attempt, so the next attempt reads the progress it saved.
  void Flush();
  // Flush, then close the database whatever was pending: an interrupt's
  // last word before the process ends. Later operations fail with "no init
  // writedb" (the store is not re-opened).
  void Close();

  // The worker's two steps, exposed for the stores and tests. WriteRecord
  // puts the record's stored form under its key; when that fails, the error
  // is logged at error level, the key is deleted (a damaged record must not
  // block later runs) and the error returned. DeleteRecord deletes `key`.
  Status WriteRecord(const StoredRecord& rec);
  Status DeleteRecord(const std::string& key);

  // Pending items: queued and not yet applied. For tests.
  int64_t Pending();

 private:
  struct WriteItem {
    std::unique_ptr<StoredRecord> rec;
    uint64_t deletes_before;  // deletions accepted before this write was queued
  };
  struct DeleteItem {
    std::string key;
    uint64_t writes_before;  // writes accepted before this deletion was queued
  };

  // A write (rec) or a deletion (key) taken by the worker, in order.
  struct BatchItem {
    std::unique_ptr<StoredRecord> rec;
    std::string key;
    bool is_delete = false;
  };
  // Most items the worker writes as one batch.
  static constexpr size_t kMaxBatch = 256;

  void BackgroundOp();
  // Writes `batch` in one database write; when that fails, item by item
  // (WriteRecord, DeleteRecord). Then counts every item applied.
  void ApplyBatch(const std::vector<BatchItem>& batch);
  void ItemDone();
  void CloseDb();
  // Reads every key of the open database into keys_ (at Init, under M).
  void LoadKeys();
  // Runs f(db) with the handle held open (opening the store first if needed).
  template <typename F>
  Status WithDb(F&& f);

  const std::string wait_message_;

  std::shared_mutex M;
  leveldb::DB* WriteDb = nullptr;              // guarded by M
  const leveldb::Snapshot* ReadDb = nullptr;   // guarded by M; read by nothing
  bool Inited = false;                          // guarded by M

  Chan<WriteItem> WriteRecordChan{WRITE_CHAN_SIZE};
  Chan<DeleteItem> DeleteRecordChan{DELETE_CHAN_SIZE};
  std::thread worker_;  // started by Init

  // The keys the database holds once the queue is applied (MayHaveKeyPrefix).
  std::mutex keys_mu_;
  std::set<std::string> keys_;  // guarded by keys_mu_
  bool keys_known_ = false;     // guarded by keys_mu_

  PendingCount pending_;
};

}  // namespace ostrel
