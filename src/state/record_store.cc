#include "state/record_store.h"

#include <leveldb/options.h>

#include "log/logext.h"

namespace ostrel {

RecordStore::RecordStore(std::string wait_message)
    : wait_message_(std::move(wait_message)),
      db_("resume store", "the transfers it recorded start afresh"),
      writer_(&db_, WRITE_CHAN_SIZE + DELETE_CHAN_SIZE,
              [this](const DbWriter::Item& item, const Status& st) { return ItemFailed(item, st); }) {}

RecordStore::~RecordStore() {
  writer_.Close();  // applies what is still queued first
  CloseDb();
}

Status RecordStore::Init() {
  std::unique_lock<std::shared_mutex> l(M);
  if (Inited) return Status::OK();
  Status s = db_.Open(DbDir, leveldb::Options(), false);
  if (!s.ok()) {
    LOG_ERROR("open writeleveldb: ", s.message());
    return s;
  }
  LoadKeys();
  Inited = true;
  writer_.Start();
  return Status::OK();
}

void RecordStore::OpenOnFirstUse() {
  {
    std::shared_lock<std::shared_mutex> l(M);
    if (Inited) return;
  }
  (void)Init();  // its error is logged there; a closed database answers for it
}

Status RecordStore::Fetch(const std::string& key, std::string_view missing, std::string* value) {
  Status err;
  switch (Get(key, value, &err)) {
    case Lookup::kFound:
      return Status::OK();
    case Lookup::kClosed:
      return err;
    case Lookup::kAbsent:
    case Lookup::kUnreadable:
      break;
  }
  return Status::NotFound(std::string(missing));
}

RecordStore::Lookup RecordStore::Get(const std::string& key, std::string* value, Status* err) {
  OpenOnFirstUse();
  return db_.Get(key, value, err);
}

bool RecordStore::MayHaveKeyPrefix(const std::string& prefix) {
  if (Untracked(prefix)) return true;
  std::lock_guard<std::mutex> l(keys_mu_);
  if (!keys_known_) return true;
  auto it = keys_.lower_bound(prefix);
  return it != keys_.end() && it->compare(0, prefix.size(), prefix) == 0;
}

void RecordStore::LoadKeys() {
  // Deleted records stay in the database as tombstones until a compaction
  // drops them, and an iterator steps over every one of them: a lookup per
  // file of a run after a run of many files would read them all each time.
  // So the keys are read once here and kept as the queue changes them.
  std::set<std::string> keys;
  const bool all =
      db_.ForEachKey([&keys](const std::string& k) { keys.insert(k); }, kUntrackedKeys);
  std::lock_guard<std::mutex> l(keys_mu_);
  keys_known_ = all;
  if (keys_known_) keys_.swap(keys);
}

void RecordStore::QueueWrite(std::unique_ptr<StoredRecord> rec) {
  if (!rec) return;
  {
    std::lock_guard<std::mutex> l(keys_mu_);
    if (!Untracked(rec->Key())) keys_.insert(rec->Key());
  }
  DbWriter::Item item;
  item.rec = std::move(rec);
  (void)writer_.Queue(std::move(item));  // refused only while the store is torn down
}

void RecordStore::QueueDelete(std::string key) {
  {
    std::lock_guard<std::mutex> l(keys_mu_);
    keys_.erase(key);
  }
  DbWriter::Item item;
  item.key = std::move(key);
  item.is_delete = true;
  (void)writer_.Queue(std::move(item));
}

bool RecordStore::ItemFailed(const DbWriter::Item& item, const Status& st) {
  if (item.is_delete || !db_.is_open()) return true;
  LOG_ERROR(st.message());
  // Deleted here rather than queued: the writer must never wait on its own
  // full queue.
  (void)db_.Delete(item.Key());
  return true;
}

Status RecordStore::WriteRecord(const StoredRecord& rec) {
  OpenOnFirstUse();
  Status st = db_.Put(rec.Key(), rec.Encode());
  if (!st.ok() && db_.is_open()) {
    LOG_ERROR(st.message());
    (void)db_.Delete(rec.Key());  // a damaged record must not block later runs
  }
  return st;
}

Status RecordStore::DeleteRecord(const std::string& key) {
  OpenOnFirstUse();
  return db_.Delete(key);
}

void RecordStore::WaitBackgroundJobs() {
  {
    // Without a worker (never opened) nothing queued can ever be applied.
    std::shared_lock<std::shared_mutex> m(M);
    if (!Inited) return;
  }
  if (writer_.Pending() == 0) return;
  LOG_DEBUG(wait_message_);
  writer_.Flush();
  CloseDb();
}

void RecordStore::Flush() {
  {
    // Without a worker (never opened) nothing queued can ever be applied.
    std::shared_lock<std::shared_mutex> m(M);
    if (!Inited) return;
  }
  writer_.Flush();
}

void RecordStore::Close() {
  Flush();
  CloseDb();
}

void RecordStore::CloseDb() {
  std::unique_lock<std::shared_mutex> l(M);
  db_.Close();
}

}  // namespace ostrel
