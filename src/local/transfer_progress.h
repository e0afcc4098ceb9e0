// TransferProgress: what a transfer run has done so far, counted by the
// threads that do it and read by the status line (local/status_line.h) and
// the closing summary. FileProgress is one file's share of it.
//
// Two byte counts are kept apart:
//   - done: bytes that count towards the total (sent, fetched, found already
//     resumed or already in the vault). A file's share is taken back when an
//     attempt starts over (to what that attempt resumes from) or when the
//     file fails, so done never counts a byte twice.
//   - moved: bytes that went over the wire in this run, resends included. It
//     only grows; the rate is measured on it.
//
// Thread safety: every member may be called from any thread at once; all
// counts are atomics (a snapshot is not one consistent instant, which a
// display redrawn ten times a second does not need).
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel {

class TransferProgress {
 public:
  struct Snapshot {
    int64_t files_total = 0;
    int64_t bytes_total = 0;
    bool total_final = false;  // the totals will not grow any more
    int64_t files_done = 0;    // ended, whatever the outcome (sent, skipped, failed)
    int64_t files_failed = 0;
    int64_t files_sent = 0;    // transferred successfully
    int64_t bytes_sent = 0;    // the sizes of the files sent
    int64_t bytes_done = 0;
    int64_t bytes_moved = 0;
  };

  // The totals grow as the files to transfer are found; SetTotalFinal says
  // no more will come.
  void AddToTotal(int64_t files, int64_t bytes);
  void SetTotalFinal();
  // `n` entries failed that no file's task saw (the walk could not read
  // them): failed, and done.
  void AddFailed(int64_t n);

  Snapshot Get() const;

 private:
  friend class FileProgress;

  std::atomic<int64_t> files_total_{0};
  std::atomic<int64_t> bytes_total_{0};
  std::atomic<bool> total_final_{false};
  std::atomic<int64_t> files_done_{0};
  std::atomic<int64_t> files_failed_{0};
  std::atomic<int64_t> files_sent_{0};
  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<int64_t> bytes_done_{0};
  std::atomic<int64_t> bytes_moved_{0};
};

// One file's share of a run's progress. Made by the file's task, handed to
// its transfer (the readers of its blocks count through it), ended once by
// the task. A null run counts nothing, so the transfer code needs no test.
//
// Thread safety: Transferred may be called from the file's block workers at
// once; Restart and End come from the file's task thread.
class FileProgress {
 public:
  explicit FileProgress(TransferProgress* run) : run_(run) {}
  FileProgress(const FileProgress&) = delete;
  FileProgress& operator=(const FileProgress&) = delete;

  // `n` bytes of the file went over the wire: moved, and done.
  void Transferred(int64_t n);
  // An attempt starts with `already` bytes done (blocks resumed from a
  // record or kept from an earlier attempt): the file's share becomes that.
  void Restart(int64_t already);
  // The file is over: sent (its share becomes `size`), or failed (its share
  // is taken back). Counted once, as one file done.
  void End(bool ok, int64_t size);
  // The file needs no transfer (it is in the vault already): it counts as
  // done with `size` bytes, not as sent.
  void Skip(int64_t size);

 private:
  void SetShare(int64_t bytes);

  TransferProgress* const run_;
  std::atomic<int64_t> share_{0};  // what this file has added to done
};

}  // namespace ostrel
