// LockedRun: what a transfer command (an upload of a tree or of a file, a
// sync, a restore, a download) holds from taking its lock until releasing
// it: the directory's lock (none for a command of one archive, which takes
// that archive's lock in locks()), the archive locks, the run's live
// pipelines, its resume store and the pool of its block workers, and the
// interrupt watcher that saves them.
//
// On an interrupt the transfers in flight save the progress of every block
// done, the resume store is closed, `also_on_interrupt` runs (a sync flushes
// its index there), and the locks go, so that the next run can resume;
// nothing else is waited for. The watcher is made after everything its
// action touches and goes before it: it lives from before the lock is taken
// until after it is released, so no interrupt leaves the lock behind.
//
// Leaving the scope waits for the store's writes (once it opened) and then
// releases the archive locks still held and the directory's lock. Whatever
// else the run opens under the lock must be closed before that: declare it
// after the LockedRun.
//
// A dry run holds nothing (rclone's SkipDestructive): it takes no lock,
// opens no store and watches for no interrupt, so that it writes nothing
// under ~/.ostrel; its run changes nothing for an interrupt to save.
//
// Used on the command's thread; the watcher's action runs on its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/status.h"
#include "base/thread_pool.h"
#include "state/lockfile.h"
#include "transfer/archive_locks.h"
#include "transfer/interrupt.h"
#include "transfer/live_pipelines.h"

namespace ostrel {

// The store of a run that keeps no resume records (PutArchive: a single
// PUT keeps nothing of a cut upload).
struct NoResumeStore {
  std::string& DbDir() { return dir; }
  Status Init() { return Status::OK(); }
  NoResumeStore& store() { return *this; }
  void Close() {}
  void WaitBackgroundJobs() {}
  std::string dir;
};

template <typename Store>
class LockedRun {
 public:
  // `lp`: the directory's lock; nullopt: none. `dry`: a dry run's, which
  // holds nothing. `note`: what the interrupt's message tells the user
  // (InterruptWatcher).
  LockedRun(std::optional<lockParam> lp, std::string store_dir,
            std::function<void()> also_on_interrupt = {}, bool dry = false,
            std::string note = InterruptWatcher::kResumeNote)
      : store_dir_(std::move(store_dir)),
        also_on_interrupt_(std::move(also_on_interrupt)),
        dry_(dry) {
    if (lp) dirlock_.emplace(std::move(*lp));
    if (!dry_) watcher_.emplace([this] { OnInterrupt(); }, std::move(note));
  }
  ~LockedRun() {
    if (store_open_) store_.WaitBackgroundJobs();
    locks_.ReleaseAll();
    if (dirlock_) dirlock_->Release();
  }
  LockedRun(const LockedRun&) = delete;
  LockedRun& operator=(const LockedRun&) = delete;

  // Takes the directory's lock (`busy` is logged when another process holds
  // it) and opens the resume store; a failure is logged. A dry run's:
  // nothing. A command of one archive takes its archive's lock in locks()
  // between construction and Open.
  Status Open(const char* busy) {
    if (dry_) return Status::OK();
    if (dirlock_) {
      if (Status st = dirlock_->Lock(); !st.ok()) return LockFailure(st, busy);
    }
    store_.DbDir() = store_dir_;
    if (Status st = store_.Init(); !st.ok()) return st;  // logged by the store
    store_open_ = true;
    return Status::OK();
  }

  ArchiveLocks& locks() { return locks_; }
  LivePipelines& live() { return live_; }
  Store& store() { return store_; }
  ThreadPool& pool() { return pool_; }

 private:
  void OnInterrupt() {
    live_.SaveAll();
    store_.store().Close();
    if (also_on_interrupt_) also_on_interrupt_();
    locks_.ReleaseAll();
    if (dirlock_) dirlock_->Release();
  }

  const std::string store_dir_;
  const std::function<void()> also_on_interrupt_;
  const bool dry_;
  ArchiveLocks locks_;
  std::optional<DirLockGuard> dirlock_;
  LivePipelines live_;
  Store store_;
  ThreadPool pool_;
  bool store_open_ = false;
  std::optional<InterruptWatcher> watcher_;  // last: made after, and gone before, what it touches
};

}  // namespace ostrel
