/*
 * Hands database writes to one worker thread, which applies them in queue order, up to kMaxBatch
 * at a time. pending_ counts an item from before it is sent until its batch is dealt with, and
 * Flush waits for that count, so the worker must have been started for queued items to drain. When
 * failed_ returns false writing stops for good, but the worker keeps emptying the queue.
 */
#include "state/db_writer.h"

#include <leveldb/write_batch.h>

#include "state/state_db.h"

namespace ostrel {

DbWriter::DbWriter(StateDb* db, int64_t capacity, ItemFailed failed, ItemWritten written)
    : db_(db),
      failed_(std::move(failed)),
      written_(std::move(written)),
      queue_(static_cast<size_t>(capacity)) {}

DbWriter::~DbWriter() { Close(); }

void DbWriter::Start() {
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
}

bool DbWriter::Queue(Item item) {
  // Counted before the send, because the worker could otherwise finish the item before it was
  // counted. A closed queue takes the count back.
  pending_.Add();
  if (queue_.Send(std::move(item))) return true;
  pending_.Done();
  return false;
}

void DbWriter::Flush() { pending_.Wait(); }

void DbWriter::Close() {
  queue_.Close();
  if (worker_.joinable()) worker_.join();  // applies what is still queued first
}

void DbWriter::Run() {
  std::vector<Item> batch;
  while (std::optional<Item> item = queue_.Recv()) {
    batch.push_back(std::move(*item));
    // Takes only what is already waiting, so a lone item is written without delay.
    while (batch.size() < kMaxBatch) {
      std::optional<Item> more = queue_.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // After a stop the items are dropped but still marked done, or Flush would wait forever.
    if (!stopped_.load()) Apply(batch);
    pending_.Done(static_cast<int64_t>(batch.size()));
    batch.clear();
  }
}

void DbWriter::Apply(const std::vector<Item>& batch) {
  auto value = [](const Item& item) { return item.rec ? item.rec->Encode() : item.value; };
  leveldb::WriteBatch b;
  for (const Item& item : batch) {
    if (item.is_delete) {
      b.Delete(item.Key());
    } else {
      b.Put(item.Key(), value(item));
    }
  }
  // A WriteBatch is applied as a whole, so written_ is called only once all of its items are in;
  // deletes are not reported.
  if (db_->Write(&b).ok()) {
    if (written_) {
      for (const Item& item : batch) {
        if (!item.is_delete) written_(item);
      }
    }
    return;
  }
  // One by one, so that each failure is reported and handled as its own.
  for (const Item& item : batch) {
    Status st = item.is_delete ? db_->Delete(item.Key()) : db_->Put(item.Key(), value(item));
    if (st.ok()) {
      if (written_ && !item.is_delete) written_(item);
    } else if (!failed_(item, st)) {
      stopped_.store(true);
      return;
    }
  }
}

}  // namespace ostrel
