// RecordStore: the machinery both resume record stores share (see
// state/resume_store.h). One LevelDB database in a directory of its own;
// reads run on the caller's thread against the live database; writes and
// deletions are queued on one queue and applied by the database's writer
// (state/db_writer.h), so transfer threads never wait for the disk.
//
// Order: writes and deletions are applied in the order they were queued, so
// a deletion never comes before a write that was queued earlier (by the same
// thread, or by any thread before the deletion was queued), nor a write
// before an earlier queued deletion. So "save the final progress, then queue
// the deletion" always leaves no record behind.
//
// Life: set DbDir, Init() (opens the database, creating its directory and
// parents, and starts the worker), use, WaitBackgroundJobs() at the end of
// the command (lets queued work finish, the item the worker holds included,
// then closes the database). The destructor stops the worker after applying
// what is still queued, and closes the database if still open. A store is
// not re-opened once closed: later operations fail with "no init writedb".
//
// A table found damaged by a lookup or a write is repaired or moved aside
// as damage at open is (state/state_db.h); the lookup finds nothing.
//
// Thread safety: every public operation may be called from any number of
// threads at once. `M` serialises opening and closing; the database handle
// itself is guarded by StateDb, so it is never closed under a read or a
// write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/status.h"
#include "state/db_writer.h"
#include "state/state_db.h"

namespace ostrel {

// Writes and deletions the queue holds before QueueWrite and QueueDelete
// wait: room for as many of each.
inline constexpr int64_t WRITE_CHAN_SIZE = 1000;
inline constexpr int64_t DELETE_CHAN_SIZE = 1000;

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
  // (state/db_recovery.h), and starts the worker. A
  // failure is logged
  // at error level ("open writeleveldb: " or "open snapshot: " and the
  // database's text, e.g. another process holding it) and returned. Again
  // after success: OK, nothing done.
  Status Init();

  // kFound, kAbsent (damage included: see state/state_db.h), kUnreadable
  // (*err holds the database's text), kClosed (the store is not open and
  // cannot be opened: *err is "no init writedb").
  using Lookup = StateDb::Lookup;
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

  // Keys beginning with this byte are no resume record's (a restore keeps
  // the ETags of its files under them, one per file): MayHaveKeyPrefix is
  // never asked about them, and they are not kept in memory for it.
  static constexpr char kUntrackedKeys[] = "\x01";
  static bool Untracked(const std::string& key) { return !key.empty() && key[0] == '\x01'; }

  // False only when no key beginning with `prefix` is in the database once
  // the queue is applied; true when one is, or when the store cannot tell
  // (never opened, or its keys could not be read). Answered from the keys
  // read at Init and kept as writes and deletions are queued, without
  // reading the database. Lets an upload skip work that only a stored record
  // could need.
  bool MayHaveKeyPrefix(const std::string& prefix);

  // Queue a write (encoded by the writer) or the deletion of `key`, waiting
  // while WRITE_CHAN_SIZE + DELETE_CHAN_SIZE items are pending.
  void QueueWrite(std::unique_ptr<StoredRecord> rec);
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

  // One write or deletion at once, as the writer applies an item of a batch
  // that failed. WriteRecord puts the record's stored form under its key;
  // when that fails, the error is logged at error level, the key is deleted
  // (a damaged record must not block later runs) and the error returned.
  // DeleteRecord deletes `key`.
  Status WriteRecord(const StoredRecord& rec);
  Status DeleteRecord(const std::string& key);

 private:
  // The writer's answer to an item that failed on its own: a write is
  // handled as WriteRecord handles it; the writer goes on.
  bool ItemFailed(const DbWriter::Item& item, const Status& st);
  void CloseDb();
  // Reads every key of the open database into keys_ (at Init, under M).
  void LoadKeys();
  // Opens the store at its first use when nobody called Init.
  void OpenOnFirstUse();

  const std::string wait_message_;

  std::shared_mutex M;
  bool Inited = false;  // guarded by M
  StateDb db_;          // WriteDb: opened by Init, closed by CloseDb

  // The write and delete queue and its worker (started by Init).
  DbWriter writer_;

  // The keys the database holds once the queue is applied (MayHaveKeyPrefix).
  std::mutex keys_mu_;
  std::set<std::string> keys_;  // guarded by keys_mu_
  bool keys_known_ = false;     // guarded by keys_mu_
};

}  // namespace ostrel
