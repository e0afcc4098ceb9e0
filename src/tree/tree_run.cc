/*
 * Runs a task for the items of a source and gathers the results. Dispatch, on the calling thread,
 * pulls items, settles those that are unusable or that the filter decides, and queues the rest for
 * up to threads_ workers; a dry run lists each decision instead of queueing. Results from the
 * workers and the dispatcher meet in Collect, with mu_ guarding the counts and the calls to the
 * sinks. Wait must follow Dispatch while the source still exists, since it joins the workers and
 * then reads the source's failures; Close does this before the summary.
 */
#include "tree/tree_run.h"

#include <algorithm>
#include <chrono>

#include "local/run_record.h"
#include "local/status_line.h"
#include "log/logext.h"

namespace ostrel {

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kSent: return "sent";
    case Outcome::kUpToDate: return "up to date";
    case Outcome::kSkipped: return "skipped";
    case Outcome::kFailed: return "failed";
    case Outcome::kExtra: return "extra";
    case Outcome::kDeleted: return "deleted";
  }
  return "failed";
}

namespace {

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TreeRun::Options TreeRun::Of(const Config& cfg, bool quiet, ThreadPool* pool, DryRunList* dry) {
  Options o;
  o.threads = cfg.Threads;
  o.status_line = WantStatusLine(quiet || cfg.Quiet);
  o.pool = pool;
  o.dry = dry;
  return o;
}

// Totals come from one place: the counting walk when a real run gives count_dir, else Dispatch
// item by item. The thread count is clamped, so 0 still gives one worker.
TreeRun::TreeRun(Options o)
    : threads_(o.dry ? 1 : std::clamp<int64_t>(o.threads, 1, kMaxThreads)),
      count_items_(o.dry || o.count_dir.empty()),
      progress_(o.dry ? false : o.status_line, /*files=*/true),
      own_pool_(o.pool ? nullptr : std::make_unique<ThreadPool>()),
      tasks_(o.pool ? o.pool : own_pool_.get()),
      dry_(o.dry),
      first_alone_(!o.dry && o.first_alone) {
  if (!count_items_) progress_.CountTree(o.count_dir, o.count_followsym, o.count_hooks);
}

TreeRun::~TreeRun() { Wait(); }

// Called by workers and by the dispatcher. ended_ is set first, so that queued items stop being
// started while this result is still being recorded.
void TreeRun::Collect(const TreeItem& item, const FileResult& r, double seconds,
                      FileProgress* share) {
  if (r.ends_run) ended_ = true;
  switch (r.outcome) {
    case Outcome::kSent: share->End(true, item.size); break;
    case Outcome::kUpToDate:
    case Outcome::kSkipped: share->Skip(item.size); break;
    case Outcome::kFailed: share->End(false, item.size); break;
    case Outcome::kExtra:
    case Outcome::kDeleted: break;  // not a file's result
  }
  switch (r.outcome) {
    case Outcome::kSent: RunRecord::Note(RunRecord::Files::kSent, 1, item.size); break;
    case Outcome::kUpToDate: RunRecord::Note(RunRecord::Files::kUpToDate); break;
    case Outcome::kSkipped: RunRecord::Note(RunRecord::Files::kSkipped); break;
    case Outcome::kFailed: RunRecord::Note(RunRecord::Files::kFailed); break;
    case Outcome::kExtra:
    case Outcome::kDeleted: break;
  }
  std::lock_guard<std::mutex> l(mu_);
  switch (r.outcome) {
    case Outcome::kSent:
      ++counts_.sent;
      counts_.bytes += item.size;
      if (r.replaced) ++counts_.replaced;
      break;
    case Outcome::kUpToDate: ++counts_.up_to_date; break;
    case Outcome::kSkipped: ++counts_.skipped; break;
    case Outcome::kFailed: ++counts_.failed; break;
    case Outcome::kExtra:
    case Outcome::kDeleted: break;
  }
  if (sinks_.empty()) return;
  FileEvent e;
  e.path = item.path;
  e.archive = item.archive;
  e.size = item.size;
  e.etag = r.etag.empty() ? item.etag : r.etag;
  e.outcome = r.outcome;
  e.replaced = r.replaced;
  if (!r.err.ok()) e.error = r.err.message();
  e.seconds = seconds;
  // Sinks are called with mu_ held, so their events come one at a time; a sink that called
  // counts() or Tell from OnFile would deadlock.
  for (FileEventSink* s : sinks_) s->OnFile(e);
}

void TreeRun::List(const TreeItem& item, const FileResult& r) {
  const int64_t size = r.size >= 0 ? r.size : item.size;
  switch (r.outcome) {
    case Outcome::kSent:
      if (dry_->downloads()) {
        if (r.replaced) {
          dry_->WouldReplace(item.archive, item.path, size);
        } else {
          dry_->WouldDownload(item.archive, item.path, size);
        }
      } else {
        dry_->Would(item.path, item.archive, size);
      }
      break;
    case Outcome::kFailed:
      if (dry_->downloads()) {
        dry_->CannotDownload(item.archive, r.err);
      } else {
        dry_->Cannot(item.path, r.err);
      }
      break;
    default:
      break;  // nothing to do, nothing to list
  }
}

void TreeRun::TellLink(const std::string& path) {
  if (dry_ == nullptr) {
    TellSkipped(path);
    return;
  }
  // The paths are kept until Wait, because the dispatching thread uses dry_ without a lock.
  std::lock_guard<std::mutex> l(mu_);  // the walk's thread
  dry_links_.push_back(path);
}

void TreeRun::RunTask(const TreeItem& item) {
  const auto t0 = std::chrono::steady_clock::now();
  FileProgress share(&progress_.progress());
  const FileResult r = task_(item, &share);
  Collect(item, r, SecondsSince(t0), &share);
  // Signalled after Collect and whatever the outcome, so a first task that ended the run has set
  // ended_ before the dispatcher wakes and checks it.
  if (first_alone_) {
    std::lock_guard<std::mutex> l(mu_);
    first_in_ = true;
    first_cv_.notify_all();
  }
}

// With once, takes at most one item and does not wait for it. Otherwise it goes on receiving after
// ended_ is set, dropping the items, so a dispatcher blocked in Send is let go.
void TreeRun::Work(bool once) {
  for (;;) {
    std::optional<TreeItem> item = once ? ready_->TryRecv() : ready_->Recv();
    if (!item) return;
    // An item queued before the run ended is not started.
    if (!ended_) RunTask(*item);
    if (once) return;
  }
}

void TreeRun::Queue(TreeItem item) {
  // Room for threads_ items: waits only while every worker is busy and as
  // many items wait for them.
  ready_->Send(std::move(item));
  // With threads_ at 4, workers are added until four run, and later items are only queued. A
  // refused start is tried again with the next item.
  if (workers_ >= threads_) return;
  if (tasks_.TrySpawn([this] { Work(/*once=*/false); })) {
    ++workers_;
    return;
  }
  // No pool thread: the dispatching thread takes the one item just queued
  // (or none, when a worker was quicker) and goes on dispatching.
  Work(/*once=*/true);
}

void TreeRun::Dispatch(ItemSource& source, const Filter& filter, const Task& task) {
  source_ = &source;
  task_ = task;
  ready_ = std::make_unique<Chan<TreeItem>>(static_cast<size_t>(threads_));
  TransferProgress* run = &progress_.progress();
  TreeItem item;
  bool queued_any = false;
  while (!ended_ && source.Next(&item)) {
    if (dry_ != nullptr) {
      std::optional<FileResult> r;
      // The order is that of a real run: unusable, then filter, then task. The task gets a null
      // share here, so it must not count bytes into it.
      if (!item.unusable.ok()) r = FileResult{Outcome::kFailed, item.unusable, "", false};
      if (!r && filter) r = filter(item);
      if (!r) r = task_(item, nullptr);
      List(item, *r);
      continue;
    }
    if (count_items_) run->AddToTotal(1, item.size);
    if (!item.unusable.ok()) {
      FileProgress share(run);
      Collect(item, FileResult{Outcome::kFailed, item.unusable, "", false}, 0, &share);
      continue;
    }
    if (filter) {
      if (std::optional<FileResult> settled = filter(item)) {
        FileProgress share(run);
        Collect(item, *settled, 0, &share);
        continue;
      }
    }
    // Items the filter settled do not count as the first. first_in_ stays true once set, so the
    // wait passes at once for later items.
    if (first_alone_ && queued_any) {
      // The next item is in hand (the source stays one ahead, as ever)
      // while the first task runs alone.
      std::unique_lock<std::mutex> l(mu_);
      first_cv_.wait(l, [this] { return first_in_; });
    }
    // The first task may have ended the run during the wait.
    if (ended_) break;
    Queue(std::move(item));
    queued_any = true;
    item = TreeItem();
  }
  // The workers end once they have taken what is queued.
  ready_->Close();
  if (count_items_) run->SetTotalFinal();
}

void TreeRun::Wait() {
  tasks_.JoinAll();
  // Makes a second call harmless: Close and the destructor both wait, and the unread entries must
  // be counted once.
  if (source_ == nullptr) return;
  const int64_t unread = source_->Failures();
  source_ = nullptr;
  if (dry_ != nullptr) {
    dry_->AddUnwalked(unread);
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& path : dry_links_) dry_->SkippedLink(path);
    dry_links_.clear();
    return;
  }
  progress_.progress().AddFailed(unread);
  if (unread > 0) RunRecord::Note(RunRecord::Files::kFailed, unread);
  std::lock_guard<std::mutex> l(mu_);
  counts_.unread = unread;
}

// Passes the event on and records a deletion, but leaves counts_ as it is, so a skipped link is
// not among the skipped files of the summary.
void TreeRun::Tell(const FileEvent& e) {
  if (e.outcome == Outcome::kDeleted) RunRecord::Note(RunRecord::Files::kDeleted);
  std::lock_guard<std::mutex> l(mu_);
  for (FileEventSink* sink : sinks_) sink->OnFile(e);
}

void TreeRun::TellSkipped(const std::string& path) {
  FileEvent e;
  e.path = path;
  e.outcome = Outcome::kSkipped;
  Tell(e);
}

RunCounts TreeRun::counts() {
  std::lock_guard<std::mutex> l(mu_);
  return counts_;
}

// The counts are final once Wait returns, so closing and summary see the same numbers. The summary
// is logged even when closing fails, and that error is returned afterwards.
Status TreeRun::Close(const std::function<Status(const RunCounts&)>& closing,
                      const std::function<std::string(const RunCounts&, double)>& summary) {
  Wait();
  progress_.Finish();
  const RunCounts c = counts();
  Status st = closing ? closing(c) : Status::OK();
  if (summary) {
    LOG_INFO(summary(c, progress_.ElapsedSeconds()));
  } else {
    progress_.LogSummary();
  }
  return st;
}

}  // namespace ostrel
