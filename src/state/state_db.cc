/*
 * Runs each database operation through one wrapper that holds the handle shared, looks at the
 * resulting status and, on Corruption, hands over to a recovery step that takes the lock
 * exclusively. Lookups read the snapshot when there is one, while key walks read the live
 * database. A null db_ means closed, whether never opened, closed on request or given up after a
 * failed repair, and operations then report that instead of touching LevelDB.
 */
#include "state/state_db.h"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <mutex>
#include <vector>

#include "log/logext.h"
#include "state/db_recovery.h"

namespace ostrel {
namespace {
constexpr const char* kClosedText = "no init writedb";
}  // namespace

StateDb::StateDb(std::string what, std::string lost)
    : what_(std::move(what)), lost_(std::move(lost)) {}

StateDb::~StateDb() { Close(); }

Status StateDb::Open(const std::string& dir, const leveldb::Options& options, bool snapshot) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // A reopened store drops its old handle first; if the open below fails, db_ stays null and the
  // store counts as closed.
  CloseLocked();
  dir_ = dir;
  options_ = options;
  snapshot_wanted_ = snapshot;
  read_only_ = false;
  leveldb::DB* db = nullptr;
  if (Status st = OpenStateDb(dir_, options_, what_, lost_, &db); !st.ok()) return st;
  db_ = db;
  if (snapshot_wanted_) snapshot_ = db_->GetSnapshot();
  return Status::OK();
}

void StateDb::AdoptReadOnly(leveldb::DB* db) {
  std::unique_lock<std::shared_mutex> l(mu_);
  CloseLocked();
  read_only_ = true;
  snapshot_wanted_ = true;
  db_ = db;
  if (db_ != nullptr) snapshot_ = db_->GetSnapshot();
}

bool StateDb::is_open() {
  std::shared_lock<std::shared_mutex> l(mu_);
  return db_ != nullptr;
}

template <typename F>
bool StateDb::Use(F&& f, bool again, leveldb::Status* s) {
  for (int round = 0;; ++round) {
    leveldb::DB* seen = nullptr;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      if (db_ == nullptr) return false;
      seen = db_;
      *s = f(db_, snapshot_);
    }
    // The shared lock has ended by now, as Recover needs it exclusively. `seen` is kept only to
    // compare with the current handle.
    if (!s->IsCorruption()) return true;
    Recover(seen, s->ToString());
    // With `again`, a second round follows the first repair. Corruption in that round is repaired
    // too, but its status goes to the caller, so the loop cannot run on. If the repair failed, the
    // second round finds db_ null and returns false.
    if (!again || round > 0) return true;
  }
}

void StateDb::Recover(leveldb::DB* seen, const std::string& damage) {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (db_ != seen || db_ == nullptr) return;  // repaired (or closed) by another thread
  if (read_only_) {
    if (!warned_read_only_) {
      LOG_WARNF("%s copy is damaged (%s): what it cannot read counts as not recorded", what_, damage);
    }
    warned_read_only_ = true;
    return;
  }
  // A snapshot belongs to its handle and must be released before that handle is closed.
  if (snapshot_ != nullptr) db_->ReleaseSnapshot(snapshot_);
  snapshot_ = nullptr;
  leveldb::DB* db = db_;
  // Cleared before the repair, so a failure leaves the store closed rather than holding a stale
  // handle.
  db_ = nullptr;
  if (Status st = RecoverStateDb(dir_, options_, what_, lost_, damage, &db); !st.ok()) {
    LOG_ERRORF("%s %s: %s", what_, dir_, st.message());
    return;  // closed: later operations say so
  }
  db_ = db;
  if (snapshot_wanted_) snapshot_ = db_->GetSnapshot();
}

StateDb::Lookup StateDb::Get(const std::string& key, std::string* value, Status* err) {
  leveldb::Status s;
  const bool open = Use(
      [&](leveldb::DB* db, const leveldb::Snapshot* snap) {
        leveldb::ReadOptions ro;
        // A null snapshot makes LevelDB read the current state.
        ro.snapshot = snap;
        return db->Get(ro, key, value);
      },
      false, &s);
  if (!open) {
    *err = Status::Error(kClosedText);
    return Lookup::kClosed;
  }
  if (s.ok()) return Lookup::kFound;
  // Use has already dealt with the damage, and since it was told not to retry, the Corruption
  // status arrives here and counts as a missing key.
  if (s.IsNotFound() || s.IsCorruption()) return Lookup::kAbsent;
  *err = Status::Error(s.ToString());
  return Lookup::kUnreadable;
}

Status StateDb::Write(leveldb::WriteBatch* batch) {
  leveldb::Status s;
  if (!Use([&](leveldb::DB* db, const leveldb::Snapshot*) {
        return db->Write(leveldb::WriteOptions(), batch);
      },
      true, &s)) {
    return Status::Error(kClosedText);
  }
  return s.ok() ? Status::OK() : Status::Error(s.ToString());
}

Status StateDb::Put(const std::string& key, const std::string& value) {
  leveldb::WriteBatch b;
  b.Put(key, value);
  return Write(&b);
}

Status StateDb::Delete(const std::string& key) {
  leveldb::WriteBatch b;
  b.Delete(key);
  return Write(&b);
}

bool StateDb::IterateKeys(const std::function<void(const std::string&)>& f,
                          const std::string& skip) {
  // The first key after every key beginning with `skip` ("" when none is).
  std::string after = skip;
  while (!after.empty() && static_cast<unsigned char>(after.back()) == 0xff) after.pop_back();
  // "ab" becomes "ac"; "a\xff" first loses its last byte and becomes "b"; a prefix of only 0xff
  // bytes ends up empty, as no key sorts after all of its keys.
  if (!after.empty()) after.back() = static_cast<char>(after.back() + 1);
  leveldb::Status s;
  // A pass that meets damage is not handed out: after the repair the keys
  // are read again from the start.
  std::vector<std::string> keys;
  const bool open = Use(
      [&](leveldb::DB* db, const leveldb::Snapshot*) {
        // A second round must not add to what a damaged first pass collected.
        keys.clear();
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid();) {
          if (!skip.empty() && it->key().starts_with(skip)) {
            if (after.empty()) break;  // every later key begins with it
            it->Seek(after);
            continue;
          }
          keys.push_back(it->key().ToString());
          it->Next();
        }
        return it->status();
      },
      true, &s);
  if (!open || !s.ok()) return false;
  // The lock is no longer held, so f may call back into this store. After a failed read it is not
  // called at all.
  for (const std::string& k : keys) f(k);
  return true;
}

void StateDb::Close() {
  std::unique_lock<std::shared_mutex> l(mu_);
  CloseLocked();
}

void StateDb::CloseLocked() {
  if (db_ == nullptr) return;
  if (snapshot_ != nullptr) db_->ReleaseSnapshot(snapshot_);
  snapshot_ = nullptr;
  // An adopted handle stays its owner's to delete; only the snapshot taken here is released.
  if (!read_only_) delete db_;
  db_ = nullptr;
}

}  // namespace ostrel
