#include "state/record_store.h"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <type_traits>

#include "log/logext.h"
#include "state/db_recovery.h"

namespace ostrel {

RecordStore::RecordStore(std::string wait_message) : wait_message_(std::move(wait_message)) {}

RecordStore::~RecordStore() {
  WriteRecordChan.Close();
  DeleteRecordChan.Close();
  if (worker_.joinable()) worker_.join();  // applies what is still queued first
  CloseDb();
}

Status RecordStore::Init() {
  std::unique_lock<std::shared_mutex> l(M);
  if (Inited) return Status::OK();
  leveldb::DB* db = nullptr;
  Status s = OpenStateDb(DbDir, leveldb::Options(), "resume store",
                         "the transfers it recorded start afresh", &db);
  if (!s.ok()) {
    LOG_ERROR("open writeleveldb: ", s.message());
    return s;
  }
  WriteDb = db;
  ReadDb = WriteDb->GetSnapshot();
  if (ReadDb == nullptr) {
    LOG_ERROR("open snapshot: ", "no snapshot");
    delete WriteDb;
    WriteDb = nullptr;
    return Status::Error("open snapshot: no snapshot");
  }
  LoadKeys();
  Inited = true;
  worker_ = std::thread([this] { BackgroundOp(); });
  return Status::OK();
}

template <typename F>
Status RecordStore::WithDb(F&& f) {
  std::shared_lock<std::shared_mutex> l(M);
  if (WriteDb == nullptr) {
    l.unlock();
    (void)Init();  // its error is logged there; what counts is the handle
    l.lock();
    if (WriteDb == nullptr) return Status::Error("no init writedb");
  }
  return f(WriteDb);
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
  Lookup found = Lookup::kClosed;
  Status st = WithDb([&](leveldb::DB* db) {
    leveldb::Status s = db->Get(leveldb::ReadOptions(), key, value);
    if (s.ok()) {
      found = Lookup::kFound;
    } else if (s.IsNotFound()) {
      found = Lookup::kAbsent;
    } else {
      found = Lookup::kUnreadable;
      return Status::Error(s.ToString());
    }
    return Status::OK();
  });
  if (!st.ok()) *err = st;
  return found;
}

bool RecordStore::MayHaveKeyPrefix(const std::string& prefix) {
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
  std::unique_ptr<leveldb::Iterator> it(WriteDb->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) keys.insert(it->key().ToString());
  std::lock_guard<std::mutex> l(keys_mu_);
  keys_known_ = it->status().ok();
  if (keys_known_) keys_.swap(keys);
}

void RecordStore::QueueWrite(std::unique_ptr<StoredRecord> rec) {
  if (rec) {
    std::lock_guard<std::mutex> l(keys_mu_);
    keys_.insert(rec->Key());
  }
  pending_.Add();
  if (!WriteRecordChan.Send(WriteItem{std::move(rec), DeleteRecordChan.Accepted()})) ItemDone();
}

void RecordStore::QueueDelete(std::string key) {
  {
    std::lock_guard<std::mutex> l(keys_mu_);
    keys_.erase(key);
  }
  pending_.Add();
  if (!DeleteRecordChan.Send(DeleteItem{std::move(key), WriteRecordChan.Accepted()})) ItemDone();
}

void RecordStore::ItemDone() { pending_.Done(); }

int64_t RecordStore::Pending() { return pending_.Get(); }

// One worker applies both queues. An item carries how many items of the
// other queue were accepted before it was queued; those are applied first,
// so a deletion never overtakes an earlier write of its key and a write never
// overtakes an earlier deletion. (The items drained that way have no such
// debts left: they were queued before this one, so everything they follow
// was taken already.)
//
// Whatever is queued when the worker wakes goes to the database as one
// batch, in that same order: a run of many small files queues a record and
// a deletion or two per file, and one write per batch costs far less than
// one per item.
void RecordStore::BackgroundOp() {
  uint64_t writes_taken = 0;
  uint64_t deletes_taken = 0;
  std::vector<BatchItem> batch;
  auto add = [&batch](auto item) {
    if constexpr (std::is_same_v<decltype(item), WriteItem>) {
      batch.push_back(BatchItem{std::move(item.rec), std::string(), false});
    } else {
      batch.push_back(BatchItem{nullptr, std::move(item.key), true});
    }
  };
  // Takes the items of `ch` until `taken` reaches `n`: those queued before
  // the item at hand.
  auto take_until = [&add](auto& ch, uint64_t& taken, uint64_t n) {
    while (taken < n) {
      auto item = ch.Recv();
      if (!item) break;
      ++taken;
      add(std::move(*item));
    }
  };
  auto take_write = [&](WriteItem w) {
    ++writes_taken;
    take_until(DeleteRecordChan, deletes_taken, w.deletes_before);
    add(std::move(w));
  };
  auto take_delete = [&](DeleteItem d) {
    ++deletes_taken;
    take_until(WriteRecordChan, writes_taken, d.writes_before);
    add(std::move(d));
  };
  for (;;) {
    auto s = Select2(WriteRecordChan, DeleteRecordChan);
    if (s.which == SelectKind::kClosed) return;
    if (s.which == SelectKind::kFirst) {
      take_write(std::move(*s.first));
    } else if (s.which == SelectKind::kSecond) {
      take_delete(std::move(*s.second));
    } else {
      continue;
    }
    while (batch.size() < kMaxBatch) {
      if (auto w = WriteRecordChan.TryRecv()) {
        take_write(std::move(*w));
      } else if (auto d = DeleteRecordChan.TryRecv()) {
        take_delete(std::move(*d));
      } else {
        break;
      }
    }
    ApplyBatch(batch);
    batch.clear();
  }
}

void RecordStore::ApplyBatch(const std::vector<BatchItem>& batch) {
  Status st = WithDb([&](leveldb::DB* db) {
    leveldb::WriteBatch b;
    for (const BatchItem& item : batch) {
      if (item.is_delete) {
        b.Delete(item.key);
      } else if (item.rec) {
        b.Put(item.rec->Key(), item.rec->Encode());
      }
    }
    leveldb::Status s = db->Write(leveldb::WriteOptions(), &b);
    return s.ok() ? Status::OK() : Status::Error(s.ToString());
  });
  if (!st.ok()) {
    // Item by item, so that each failure is reported and handled as its own.
    for (const BatchItem& item : batch) {
      if (item.is_delete) {
        (void)DeleteRecord(item.key);
      } else if (item.rec) {
        (void)WriteRecord(*item.rec);
      }
    }
  }
  pending_.Done(static_cast<int64_t>(batch.size()));
}

Status RecordStore::WriteRecord(const StoredRecord& rec) {
  return WithDb([&](leveldb::DB* db) {
    const std::string value = rec.Encode();
    leveldb::Status s = db->Put(leveldb::WriteOptions(), rec.Key(), value);
    if (s.ok()) return Status::OK();
    LOG_ERROR(s.ToString());
    // Deleted here rather than queued: the worker must never wait on its own
    // full queue.
    (void)db->Delete(leveldb::WriteOptions(), rec.Key());
    return Status::Error(s.ToString());
  });
}

Status RecordStore::DeleteRecord(const std::string& key) {
  return WithDb([&](leveldb::DB* db) {
    leveldb::Status s = db->Delete(leveldb::WriteOptions(), key);
    return s.ok() ? Status::OK() : Status::Error(s.ToString());
  });
}

void RecordStore::WaitBackgroundJobs() {
  {
    // Without a worker (never opened) nothing queued can ever be applied.
    std::shared_lock<std::shared_mutex> m(M);
    if (!Inited) return;
  }
  if (pending_.Get() == 0) return;
  LOG_DEBUG(wait_message_);
  pending_.Wait();
  CloseDb();
}

void RecordStore::Flush() {
  {
    // Without a worker (never opened) nothing queued can ever be applied.
    std::shared_lock<std::shared_mutex> m(M);
    if (!Inited) return;
  }
  pending_.Wait();
}

void RecordStore::Close() {
  Flush();
  CloseDb();
}

void RecordStore::CloseDb() {
  std::unique_lock<std::shared_mutex> l(M);
  if (WriteDb == nullptr) return;
  if (ReadDb != nullptr) WriteDb->ReleaseSnapshot(ReadDb);
  ReadDb = nullptr;
  delete WriteDb;
  WriteDb = nullptr;
}

}  // namespace ostrel
