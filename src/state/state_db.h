// StateDb: the open LevelDB database of one state store (a resume record
// store, a sync index) and the one way its lookups and writes meet damage.
//
// A database can open well and still hold a garbled table: LevelDB then
// answers a lookup, or a write whose compaction reads that table, with
// Corruption. That is handled as damage at open is (state/db_recovery.h):
// the database is closed, repaired or moved aside, and opened again, with a
// warning; the lookup that met it answers "absent", a write is tried once
// more on the new database. The store goes on; what was lost is a record
// to resume from or a file known to be sent, which the run then does again.
//
// A database adopted read-only (a dry run's private copy, state/readonly_db.h)
// is never repaired: a damaged lookup answers "absent", with a warning once.
//
// Thread safety: every operation may be called from any number of threads
// at once. `mu_` is held shared for a lookup or a write and exclusively to
// open, recover or close, so the handle is never closed or replaced under a
// reader; of two threads that meet the same damage only the first repairs.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <leveldb/options.h>

#include "base/status.h"

namespace leveldb {
class DB;
class Snapshot;
class Status;
class WriteBatch;
}  // namespace leveldb

namespace ostrel {

class StateDb {
 public:
  // `what` and `lost` name the store and what a new, empty one means, in the
  // warnings (see OpenStateDb).
  StateDb(std::string what, std::string lost);
  ~StateDb();  // Close()
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // Opens (creating, repairing) the database in `dir`. With `snapshot`,
  // lookups read a snapshot taken now (and taken again after a repair)
  // instead of the live database.
  Status Open(const std::string& dir, const leveldb::Options& options, bool snapshot);
  // Reads `db` (owned by the caller, who closes it after Close()) without
  // ever writing or repairing it; lookups read a snapshot taken now.
  void AdoptReadOnly(leveldb::DB* db);

  bool is_open();

  enum class Lookup {
    kFound,       // *value holds the stored value
    kAbsent,      // nothing under the key (or it was lost to damage)
    kUnreadable,  // a read error other than damage: *err holds its text
    kClosed,      // the database is not open
  };
  Lookup Get(const std::string& key, std::string* value, Status* err);

  // Writes `batch` as one database write; Put and Delete one item. Damage
  // met by the write is repaired and the write tried once more. Errors are
  // LevelDB's text, unlogged; a closed database gives "no init writedb".
  Status Write(leveldb::WriteBatch* batch);
  Status Put(const std::string& key, const std::string& value);
  Status Delete(const std::string& key);

  // Calls f(key) for every key of the live database, in order, but those
  // beginning with `skip` (when not empty: stepped over without being read
  // one by one); false when the keys could not all be read (or the database
  // is not open).
  template <typename F>
  bool ForEachKey(F&& f, const std::string& skip = "");

  // Closes the database (releases an adopted one). Later operations find it
  // closed. Idempotent.
  void Close();

 private:
  // Runs *s = f(db, snapshot) on the open database, holding it shared;
  // false when it is not open. When f gives a LevelDB Corruption, repairs
  // (once per damaged handle) and, with `again`, runs f once more on the new
  // database.
  template <typename F>
  bool Use(F&& f, bool again, leveldb::Status* s);
  // Repairs the database whose handle was `seen`, unless another thread did
  // already (the handle changed).
  void Recover(leveldb::DB* seen, const std::string& damage);
  void CloseLocked();
  bool IterateKeys(const std::function<void(const std::string&)>& f, const std::string& skip);

  const std::string what_;
  const std::string lost_;
  std::string dir_;
  leveldb::Options options_;
  bool snapshot_wanted_ = false;
  bool read_only_ = false;
  bool warned_read_only_ = false;  // guarded by mu_ (exclusive)

  std::shared_mutex mu_;
  leveldb::DB* db_ = nullptr;                    // guarded by mu_
  const leveldb::Snapshot* snapshot_ = nullptr;  // guarded by mu_
};

template <typename F>
bool StateDb::ForEachKey(F&& f, const std::string& skip) {
  return IterateKeys([&f](const std::string& k) { f(k); }, skip);
}

}  // namespace ostrel
