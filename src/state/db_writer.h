// DbWriter: the one background writer of a state database (a resume record
// store, a sync index), so transfer threads never wait for the disk.
//
// Items (a put or a deletion) are queued in one order and applied in that
// order by one worker thread: whatever is queued when it wakes goes to the
// database as one LevelDB write batch (at most kMaxBatch items), since a run
// of many small files queues an item or two per file and one write per batch
// costs far less than one per item. When a batch fails, its items are
// applied one by one, so each failure is reported and handled as its own
// (the owner's ItemFailed says how, and whether the writer goes on).
//
// Life: Start() once the database is open; Queue from any thread; Flush()
// waits until everything queued so far is applied (what an attempt calls
// before the next one reads back, and an interrupt before the process ends);
// Close() applies what is queued, then stops the worker. Items queued before
// Start wait for it; items queued after Close are refused.
//
// Thread safety: Queue, Flush, Pending and Stopped may be called from any
// number of threads at once; Start and Close by the owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/pending_count.h"
#include "base/status.h"

namespace ostrel {

class StateDb;

// A record whose stored form is made by the writer, not by the thread that
// queued it.
class StoredRecord {
 public:
  virtual ~StoredRecord() = default;
  virtual const std::string& Key() const = 0;
  virtual std::string Encode() const = 0;
};

class DbWriter {
 public:
  struct Item {
    std::string key;                     // a put of `value`, or a deletion
    std::string value;
    std::unique_ptr<StoredRecord> rec;   // when set: a put of rec's key and form
    bool is_delete = false;

    const std::string& Key() const { return rec ? rec->Key() : key; }
  };
  // Called for an item that failed on its own; false stops the writer: later
  // items are taken and dropped (counted as done, so no Flush waits for
  // ever).
  using ItemFailed = std::function<bool(const Item&, const Status&)>;
  // Called for each put that reached the database.
  using ItemWritten = std::function<void(const Item&)>;

  static constexpr size_t kMaxBatch = 256;

  // `db` must outlive the writer; `capacity` bounds the queue (Queue waits
  // while it is full).
  DbWriter(StateDb* db, int64_t capacity, ItemFailed failed, ItemWritten written = nullptr);
  ~DbWriter();  // Close()
  DbWriter(const DbWriter&) = delete;
  DbWriter& operator=(const DbWriter&) = delete;

  void Start();
  // False when the writer is closed (the item is not applied).
  bool Queue(Item item);
  void Flush();
  void Close();

  // Items queued and not yet applied.
  int64_t Pending() { return pending_.Get(); }
  // An ItemFailed said stop.
  bool Stopped() const { return stopped_.load(); }

 private:
  void Run();
  void Apply(const std::vector<Item>& batch);

  StateDb* const db_;
  const ItemFailed failed_;
  const ItemWritten written_;
  Chan<Item> queue_;
  PendingCount pending_;
  std::atomic<bool> stopped_{false};
  std::thread worker_;
};

}  // namespace ostrel
