// TreeRun: the run of a command over a tree of files, shared by the uploads
// of a directory (PutArchive, MputArchive), Sync and the restore
// (MDownloadArchive --dir):
//
//   source ──> name ──> filter ──> task (pool, ≤ threads) ──> collector
//   (walk or   (both    (index,     (the transfer of          (counts, events,
//    listing)   ways)    up to date) one file)                 status line, summary)
//
// The source (tree/source.h) hands out items already named both ways. The
// dispatching thread (the command's) passes each through the command's
// filter, which may settle it there (already in the vault, up to date, a
// failed check), and queues each other item for the run's workers: at most
// `threads` of them, each a loop on the run's thread pool that takes the
// next queued item as soon as it is done with one. So a file's end and the
// next file's start follow each other on the same thread, with no hand-over
// to the dispatching thread and back in between (over a wide-area link a
// directory of small files is a chain of round trips, and every hand-over
// on a busy machine lengthens it). The queue holds at most `threads` items:
// the dispatching thread walks and filters that far ahead of the workers.
// Each task returns its result; the collector counts it, ends the file's
// share of the status line and tells every sink one FileEvent. The command
// logs its own lines (the texts of each command stay its own) and writes
// its closing lines through Close.
//
// A dry run is the same run in a mode of its own (Options::dry): the same
// source, naming and filter, and the same task, which then only checks
// what the real one would meet and returns what it would do; every item
// runs on the dispatching thread in the source's order, and the run lists
// it (tree/dry_run.h: "would upload ...", "would replace ...", or what the
// real run would fail on) instead of counting it, with no status line, no
// sink and no run record.
//
// Thread safety: Dispatch, Wait and Close are called by the owning thread,
// in that order. Tasks run on pool threads (on the owning thread only when
// no pool thread can be started); the collector's members are guarded by its
// mutex, and sinks are called under it, one event at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/status.h"
#include "base/task_group.h"
#include "base/thread_pool.h"
#include "config/config.h"
#include "local/transfer_progress.h"
#include "local/walk.h"
#include "tree/dry_run.h"
#include "tree/run_progress.h"
#include "tree/source.h"

namespace ostrel {

// Most files of a tree run in flight at once, and most block workers of one
// file; the configuration's `threads` has the same bound. Above it thread
// creation can fail and the run would crash.
inline constexpr int64_t kMaxThreads = 999;

// What became of one file.
enum class Outcome {
  kSent,      // transferred (uploaded, or downloaded and verified)
  kUpToDate,  // already where it belongs with the same content
  kSkipped,   // left out on purpose (a filter)
  kFailed,
  // Sync's archives of its name space with no local file (no path): an
  // extra is reported, deleted with --delete.
  kExtra,
  kDeleted,
};
// "sent", "up to date", "skipped", "failed", "extra", "deleted".
const char* OutcomeName(Outcome o);

// One finished file, as the collector reports it.
struct FileEvent {
  std::string path;     // local path
  std::string archive;  // archive name
  int64_t size = 0;     // bytes
  std::string etag;     // content ETag when known
  Outcome outcome = Outcome::kSent;
  bool replaced = false;  // a local file of other content was replaced
  std::string error;      // the failure's text (kFailed)
  double seconds = 0;     // from the task's start (0 when settled by the filter)
};

// Receives the collector's events, one at a time, from any thread.
class FileEventSink {
 public:
  virtual ~FileEventSink() = default;
  virtual void OnFile(const FileEvent& e) = 0;
};

// A file's result, from the filter or the task.
struct FileResult {
  Outcome outcome = Outcome::kSent;
  Status err;           // kFailed: why
  std::string etag;     // the content ETag, when the step knows it
  bool replaced = false;
  // kFailed: the failure is every file's (the service refuses the
  // credentials, the vault does not exist): the run starts no further file.
  bool ends_run = false;
  // A dry run's task: the size it found (-1: the item's).
  int64_t size = -1;
};

struct RunCounts {
  int64_t sent = 0;
  int64_t up_to_date = 0;
  int64_t skipped = 0;
  int64_t failed = 0;     // files whose filter or task failed
  int64_t replaced = 0;   // of sent
  int64_t bytes = 0;      // sizes of the files sent
  int64_t unread = 0;     // source entries that could not be read
};

class TreeRun {
 public:
  struct Options {
    int64_t threads = 1;       // files at once (clamped to 1..kMaxThreads)
    bool status_line = false;  // draw it (WantStatusLine)
    // A local tree counted ahead for the status line's totals (empty: the
    // items count as they are dispatched).
    std::string count_dir;
    bool count_followsym = false;
    WalkHooks count_hooks;  // the run's filter, for that count
    ThreadPool* pool = nullptr;  // the run's threads; not owned
    // The first task runs alone: the others start once its result is in, so
    // a failure every file would meet (credentials refused, no such vault:
    // FileResult::ends_run) is met once, not once per thread. For runs that
    // ask the service nothing before their first file.
    bool first_alone = false;
    // A dry run listing into `dry` (not owned; outlives the run): the other
    // options but `pool` do not apply.
    DryRunList* dry = nullptr;
  };
  // What every command's run starts from: cfg.Threads files at once on
  // `pool`, the status line when standard output is a terminal and neither
  // `quiet` (--nobar, --json) nor cfg.Quiet, a dry run into `dry` when given.
  static Options Of(const Config& cfg, bool quiet, ThreadPool* pool, DryRunList* dry = nullptr);

  // Settles an item on the dispatching thread (a result), or lets it go to
  // a task (nullopt). `share` is the file's share of the progress.
  using Filter = std::function<std::optional<FileResult>(TreeItem& item)>;
  // In a dry run `share` is nullptr and the task must change nothing: kSent
  // (replaced: something else is there) for what it would transfer, kFailed
  // for what the real task would fail on.
  using Task = std::function<FileResult(const TreeItem& item, FileProgress* share)>;

  explicit TreeRun(Options o);
  ~TreeRun();  // Wait()
  TreeRun(const TreeRun&) = delete;
  TreeRun& operator=(const TreeRun&) = delete;

  // Before Dispatch; `sink` must outlive the run (its events may come until
  // Close, and from the destructor's Wait).
  void AddSink(FileEventSink* sink) { sinks_.push_back(sink); }
  // Tells every sink an event that is no file's result (an extra, a
  // deletion), counting nothing. Any thread.
  void Tell(const FileEvent& e);
  // Tells every sink that the walk skipped the entry `path` on purpose (a
  // symbolic link not followed, a FIFO, a socket, a device): a skipped file
  // with no archive, not in counts(). Any thread (the walk's).
  void TellSkipped(const std::string& path);
  // TellSkipped as a walk's hook.
  std::function<void(const std::string& path)> SkipHook() {
    return [this](const std::string& path) {
      if (dry_ == nullptr) TellSkipped(path);
    };
  }
  // The same for a symbolic link: a dry run lists it after the files.
  std::function<void(const std::string& path)> LinkHook() {
    return [this](const std::string& path) { TellLink(path); };
  }
  // The dry run's list (nullptr in a real run).
  DryRunList* dry() const { return dry_; }
  RunProgress& progress() { return progress_; }

  // Every item of `source` through `filter` (may be empty) and `task`;
  // returns once the source has ended and every item is settled or queued
  // for a worker.
  void Dispatch(ItemSource& source, const Filter& filter, const Task& task);
  // Waits for every task; then the counts are final (the source's unread
  // entries included, counted failed in the progress).
  void Wait();
  RunCounts counts();
  // A result ended the run (FileResult::ends_run): files were left untried.
  bool ended() const { return ended_; }

  // Stops the status line, runs `closing` (the command's closing lines and
  // its verdict), then logs the summary (`summary` given: its text instead
  // of the upload summary). Returns closing's status.
  Status Close(const std::function<Status(const RunCounts&)>& closing,
               const std::function<std::string(const RunCounts&, double seconds)>& summary =
                   nullptr);

 private:
  void Collect(const TreeItem& item, const FileResult& r, double seconds, FileProgress* share);
  // A dry run's line for one item's result.
  void List(const TreeItem& item, const FileResult& r);
  void TellLink(const std::string& path);
  // Runs the task of `item` and collects its result.
  void RunTask(const TreeItem& item);
  // A worker: the queued items one after the other until the queue is
  // closed and empty; `once`: the one item waiting, then return.
  void Work(bool once);
  // Queues `item` for the workers, starting one more while fewer than
  // threads_ run.
  void Queue(TreeItem item);

  const int64_t threads_;
  const bool count_items_;
  RunProgress progress_;
  Task task_;  // Dispatch's; its tasks run after Dispatch returns
  std::unique_ptr<ThreadPool> own_pool_;  // when the command gives none
  TaskGroup tasks_;
  std::unique_ptr<Chan<TreeItem>> ready_;  // made by Dispatch, closed at its end
  int64_t workers_ = 0;  // worker loops started on the pool (not the dispatching thread's turns)
  ItemSource* source_ = nullptr;
  std::vector<FileEventSink*> sinks_;
  DryRunList* const dry_;
  std::vector<std::string> dry_links_;  // guarded by mu_; listed by Wait

  // A result that ends the run came in: nothing more is dispatched or
  // started.
  std::atomic<bool> ended_{false};
  // first_alone: whether the first task's result is in (guarded by mu_).
  const bool first_alone_;
  bool first_in_ = false;
  std::condition_variable first_cv_;

  std::mutex mu_;
  RunCounts counts_;  // guarded by mu_
};

}  // namespace ostrel
