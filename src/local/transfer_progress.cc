/*
 * Counts one run's files and bytes in shared atomics. A FileProgress remembers in share_ what it
 * has put into the run's bytes_done_, so a retry or a failure can correct that sum by the
 * difference. Transferred feeds the sums as bytes move, End or Skip settles the file, and Get
 * copies the counts for display.
 */
#include "local/transfer_progress.h"

namespace ostrel {

void TransferProgress::AddToTotal(int64_t files, int64_t bytes) {
  files_total_.fetch_add(files, std::memory_order_relaxed);
  bytes_total_.fetch_add(bytes, std::memory_order_relaxed);
}

void TransferProgress::SetTotalFinal() { total_final_.store(true); }

void TransferProgress::AddFailed(int64_t n) {
  files_failed_.fetch_add(n, std::memory_order_relaxed);
  files_done_.fetch_add(n, std::memory_order_relaxed);
}

TransferProgress::Snapshot TransferProgress::Get() const {
  Snapshot s;
  // Loaded first: the store in SetTotalFinal pairs with this load, so a true flag means the totals
  // read next include what that thread added before it.
  s.total_final = total_final_.load();
  s.files_total = files_total_.load(std::memory_order_relaxed);
  s.bytes_total = bytes_total_.load(std::memory_order_relaxed);
  s.files_done = files_done_.load(std::memory_order_relaxed);
  s.files_failed = files_failed_.load(std::memory_order_relaxed);
  s.files_sent = files_sent_.load(std::memory_order_relaxed);
  s.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
  s.bytes_done = bytes_done_.load(std::memory_order_relaxed);
  s.bytes_moved = bytes_moved_.load(std::memory_order_relaxed);
  return s;
}

void FileProgress::Transferred(int64_t n) {
  if (run_ == nullptr || n == 0) return;
  share_.fetch_add(n, std::memory_order_relaxed);
  run_->bytes_done_.fetch_add(n, std::memory_order_relaxed);
  run_->bytes_moved_.fetch_add(n, std::memory_order_relaxed);
}

void FileProgress::SetShare(int64_t bytes) {
  if (run_ == nullptr) return;
  // The exchange yields the old share in one step, so the run's sum moves by the difference: going
  // from 700 to 300 adds -400.
  const int64_t old = share_.exchange(bytes, std::memory_order_relaxed);
  run_->bytes_done_.fetch_add(bytes - old, std::memory_order_relaxed);
}

void FileProgress::Restart(int64_t already) { SetShare(already); }

void FileProgress::End(bool ok, int64_t size) {
  if (run_ == nullptr) return;
  SetShare(ok ? size : 0);
  if (ok) {
    run_->files_sent_.fetch_add(1, std::memory_order_relaxed);
    run_->bytes_sent_.fetch_add(size, std::memory_order_relaxed);
  } else {
    run_->files_failed_.fetch_add(1, std::memory_order_relaxed);
  }
  run_->files_done_.fetch_add(1, std::memory_order_relaxed);
}

void FileProgress::Skip(int64_t size) {
  if (run_ == nullptr) return;
  SetShare(size);
  run_->files_done_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ostrel
