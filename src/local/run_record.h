// RunRecord: what a transfer or snapshot command's run did, written when it
// ends as a metrics file in the text format node_exporter's textfile
// collector reads (--metrics-file): when the run ended, whether it
// succeeded, how long it took, its files by outcome and the bytes of the
// files sent, each labelled with the command and the vault:
//
//   # HELP ostrelmgr_last_run_success 1 when the last run succeeded, 0 ...
//   # TYPE ostrelmgr_last_run_success gauge
//   ostrelmgr_last_run_success{command="Sync",vault="photos"} 1
//   ostrelmgr_files{command="Sync",vault="photos",outcome="sent"} 12
//
// The file is replaced as a whole (a temporary name in the same directory,
// then a rename): a collector reads the last run or the one before, never a
// mix. It is written once per process, whichever comes first: the command's
// end (the command shell), or an interrupt (the interrupt watcher, before
// the process exits), a failure or an interrupt giving success 0.
//
// The process's record (Active) is the one global of this file: the
// interrupt watcher's thread must reach it. A command counts into it with
// Note, which does nothing when no record was asked for.
//
// Thread safety: Note and Finish may be called from any thread; the counts
// are atomic, and Finish writes under a lock, once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/status.h"

namespace ostrel {

class RunRecord {
 public:
  // The outcomes counted, in the order of the file's lines.
  enum class Files { kSent, kUpToDate, kSkipped, kFailed, kDeleted };
  static constexpr int kFilesCount = 5;
  // "sent", "up_to_date", "skipped", "failed", "deleted": the outcome label.
  static const char* FilesLabel(Files f);

  // A record of `command` on `vault` (may be empty), to be written to
  // `path`; the run's time counts from here.
  RunRecord(std::string path, std::string command, std::string vault);
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // The process's record, or null. SetActive on the main thread before the
  // command starts any thread; the record must outlive every caller.
  static RunRecord* Active();
  static void SetActive(RunRecord* r);

  // Counts `n` files of outcome `f` and, for kSent, `bytes` more bytes
  // sent, into the active record (nothing without one).
  static void Note(Files f, int64_t n = 1, int64_t bytes = 0);

  void Add(Files f, int64_t n, int64_t bytes);
  int64_t count(Files f) const { return files_[static_cast<int>(f)].load(); }
  int64_t bytes_sent() const { return bytes_.load(); }

  // Writes the file, unless it is written already (then OK at once).
  Status Finish(bool success);

  // The file's text for a run that ended at `end_unix` seconds after
  // `seconds` of work.
  std::string Text(bool success, double end_unix, double seconds) const;

 private:
  const std::string path_, command_, vault_;
  const int64_t start_ns_;  // monotonic
  std::atomic<int64_t> files_[kFilesCount] = {};
  std::atomic<int64_t> bytes_{0};
  std::mutex mu_;
  bool written_ = false;  // guarded by mu_
};

// A label value in the text format: backslash, double quote and line feed
// escaped as \\, \" and \n.
std::string MetricLabelValue(std::string_view v);

}  // namespace ostrel
