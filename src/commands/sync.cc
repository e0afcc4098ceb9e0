#include "commands/sync.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/goformat.h"
#include "base/scope_guard.h"
#include "base/thread_pool.h"
#include "base/writer.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "tree/dry_run.h"
#include "tree/run_progress.h"
#include "commands/upload.h"
#include "tree/naming.h"
#include "tree/source.h"
#include "tree/tree_run.h"
#include "local/etag.h"
#include "local/ratelimit.h"
#include "local/status_line.h"
#include "local/transfer_progress.h"
#include "local/walked_file.h"
#include "log/logext.h"
#include "state/appdir.h"
#include "state/lockfile.h"
#include "state/mput_record_mgr.h"
#include "state/syncidx.h"
#include "transfer/archive_locks.h"
#include "transfer/interrupt.h"
#include "transfer/live_pipelines.h"
#include "transfer/mput.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The options of Sync beyond the directory options: name, field, default,
// usage.
const OptionTable<SyncDirOpts>& SyncDirTable() {
  static const OptionTable<SyncDirOpts>& t = *new OptionTable<SyncDirOpts>{
      {"threads", &SyncDirOpts::threads, 5, "sync thread number"},
      {"nobar", &SyncDirOpts::nobar, false, "not show the status line"},
      {"dryrun", &SyncDirOpts::dryrun, false, "list the new and changed files, send nothing"},
  };
  return t;
}

}  // namespace

SyncDirOpts::SyncDirOpts() { SetDefaults(SyncDirTable(), *this); }

SyncDirOpts& SyncDirOptions() {
  static SyncDirOpts& o = *new SyncDirOpts;
  return o;
}

Command& CmdSyncDir() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = syncDir;
    c.UsageLine = "Sync [--vault vaultname] [--dir localdir] [options]";
    c.Short = "sync the modified files of specified dir to specified vault";
    c.Long = "\nSync sync the modified files of specified dir to specified vault.\n\nThe --vault option specify the vault name.\n\nThe --dir option specify the local dir.\n\nThe options listed below are optional.\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n\t--threads       sync thread number\n    "
             "--nobar         not show the status line\n    --dryrun        list the new and changed files, send nothing\n    ";
    SyncDirOpts& o = SyncDirOptions();
    RegisterOptions(DirOptionTable(), static_cast<DirOpts&>(o), c.Flag,
                    {{"speedlimit", "the limit speed"}, {"transwinsep", "trans windows seperator"}});
    RegisterOptions(SyncDirTable(), o, c.Flag);
    return c;
  }();
  return c;
}

// ---- Run operations ----

Status check_sync_params(const std::vector<std::string>& args) {
  const SyncDirOpts& o = SyncDirOptions();
  if (!args.empty()) return UnknownOptions(args);
  if (o.vault.empty()) return Status::Error("must specify vault");
  if (o.dir.empty()) return Status::Error("must specify local dir");
  return Status::OK();
}

void showSyncReport(int64_t success, int64_t fail) {
  const std::string rule(24, '=');
  FdWriter(1).Write(rule + "\n" + Sprintf("|%10s|%10s|\n", "succ", "fail") +
                    std::string(24, '-') + "\n" + Sprintf("|%10d|%10d|\n", success, fail) +
                    rule + "\n");
}

namespace {

// A walked file as the index knows it.
fileEntry EntryOf(const TreeItem& item) {
  fileEntry fe;
  fe.FilePath = item.path;
  fe.Etag = item.etag;
  fe.FileSize = item.size;
  fe.ModifyTime = item.mtime;
  fe.Stamp = item.stamp;
  fe.Id = item.id;
  return fe;
}

// The walk of a sync run: every file hashed on the walk's thread, named by
// Sync's rule.
LocalSource SyncWalk(const SyncDirOpts& o) {
  return LocalSource(o.dir, o.followsym, NameRule{o.trimpath, o.prefix, o.transwinsep, false},
                     /*hash=*/true);
}

// What one sync run shares with its tasks. Everything here outlives the
// tasks: they are joined before the run returns.
struct SyncRun {
  const SyncDirOpts& opts;
  const Config& cfg;
  syncIdx& idx;
  mputRecordMgr& store;
  ArchiveLocks& locks;
  LivePipelines& live;
  ThreadPool& pool;
  TokenBucket* limit;  // --speedlimit, shared by every file; nullptr: none
  QueuedFiles queued;  // the dispatching thread's

  mputParam Params(const TreeItem& f) const {
    mputParam p;
    p.Vault = opts.vault;
    p.Archive = f.archive;
    p.FilePath = f.path;
    p.Identity = f.id;
    p.RunLimit = limit;
    p.Resume = true;
    p.Part = 0;
    p.BlkSize = BLKSIZE;
    p.Threads = static_cast<int>(std::clamp<int64_t>(opts.threads, INT_MIN, INT_MAX));
    p.DbInterval = 0;
    p.ShowProcess = false;
    p.Cfg = &cfg;
    p.Locks = &locks;
    p.Live = &live;
    p.Pool = &pool;
    p.Walked.etag = f.etag;
    p.Walked.stamp = f.stamp;
    return p;
  }

  // The filter: one file's check against the index, on the dispatching
  // thread. A file already in the vault, or one that cannot be checked
  // (logged, counted as failed), is settled here, so an unchanged file is
  // never handed to a task.
  std::optional<FileResult> Check(const TreeItem& f) {
    if (!queued.First(f.path, f.archive, f.id)) {
      return FileResult{Outcome::kSkipped, Status::OK(), "", false};
    }
    bool synced = false;
    if (Status st = idx.IsSynced(opts.vault, f.archive, EntryOf(f), &synced); !st.ok()) {
      LOG_ERRORF("sync check [%s] as [%s:%s]: %s", f.path, opts.vault, f.archive, st.message());
      LOG_ERROR("sync failed");
      return FileResult{Outcome::kFailed, st, "", false};
    }
    if (synced) return FileResult{Outcome::kUpToDate, Status::OK(), f.etag, false};
    return std::nullopt;
  }

  // One file that needs it: the upload, and the record of its success.
  FileResult Upload(const TreeItem& f, FileProgress* share) {
    mputParam p = Params(f);
    p.Progress = share;
    const uploadRet r = mputWithRetry(std::move(p), &store);
    if (!r.Err.ok()) {
      LogMputFailure(r);
      LOG_ERROR("sync failed");
      return FileResult{Outcome::kFailed, r.Err, "", false};
    }
    (void)idx.SyncLog(opts.vault, f.archive, EntryOf(f));  // a failure is logged there, not counted
    return FileResult{Outcome::kSent, Status::OK(), f.etag, false};
  }
};

syncConfig IndexConfig(const SyncDirOpts& o, const lockParam& lp, bool read_only) {
  syncConfig sc;
  sc.DbDir = SyncLevelDbDir(lp);
  sc.Vault = o.vault;
  sc.Dir = o.dir;
  sc.Trimpath = o.trimpath;
  sc.Prefix = o.prefix;
  sc.TransWinSep = o.transwinsep;
  sc.Followsym = o.followsym;
  sc.ReadOnly = read_only;
  return sc;
}

// --dryrun: the real run's walk, and its check of each file against the
// index (read through a copy: nothing under ~/.ostrel is created, locked or
// written); lists the new and changed files. No lock, no record store.
Status DrySync(const SyncDirOpts& o, const lockParam& lp) {
  std::unique_ptr<syncIdx> idx;
  if (Status st = syncIdx::newSyncIdx(IndexConfig(o, lp, /*read_only=*/true), &idx); !st.ok()) {
    LOG_ERROR("open sync index: ", st);
    return st;
  }
  DryRunList list;
  LocalSource walk = SyncWalk(o);
  QueuedFiles queued;  // as the real run queues them
  TreeItem f;
  while (walk.Next(&f)) {
    if (!queued.First(f.path, f.archive, f.id)) continue;
    bool synced = false;
    if (Status st = idx->IsSynced(o.vault, f.archive, EntryOf(f), &synced); !st.ok()) {
      list.Cannot(f.path, st);
    } else if (!synced) {
      list.Would(f.path, f.archive, f.size);
    }
  }
  list.AddUnwalked(walk.Failures());
  idx->Exit();
  return list.Finish("Sync");
}

}  // namespace

Status syncDir(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  const SyncDirOpts& o = SyncDirOptions();
  if (Status st = check_sync_params(args); !st.ok()) {
    LOG_ERROR(st);
    cmd.Usage();
    return st;
  }

  const lockParam lp{o.vault, o.dir, o.trimpath, o.prefix};
  if (o.dryrun) return DrySync(o, lp);
  // On an interrupt the uploads in flight save the progress of every block
  // sent, the record store is closed, the sync index takes in the records of
  // the files already sent, and the archive locks go too, so that the next
  // run can resume them; nothing else is waited for. The watcher
  // lives from before the directory lock is taken until after it is
  // released, so no interrupt leaves the lock behind; what its action
  // touches is made before it.
  ArchiveLocks locks;
  DirLockGuard dirlock(lp);
  LivePipelines live;
  mputRecordMgr store;
  ThreadPool pool;  // the block workers of the files
  std::unique_ptr<syncIdx> idx;
  std::mutex idx_mu;  // idx's opening against the interrupt's flush of it
  InterruptWatcher watcher([&] {
    live.SaveAll();
    store.store().Close();
    {
      std::lock_guard<std::mutex> l(idx_mu);
      if (idx) idx->Flush();
    }
    locks.ReleaseAll();
    dirlock.Release();
  });
  if (Status st = dirlock.Lock(); !st.ok()) {
    return LockFailure(st, "another process is also uploading files in this dir, we have to exit");
  }
  ScopeGuard unlock([&] { dirlock.Release(); });

  store.DbDir() = MputLevelDbDir(lp);
  if (Status st = store.Init(); !st.ok()) return st;  // logged by the store
  ScopeGuard wait_store([&] { store.WaitBackgroundJobs(); });

  {
    std::lock_guard<std::mutex> l(idx_mu);
    if (Status st = syncIdx::newSyncIdx(IndexConfig(o, lp, /*read_only=*/false), &idx); !st.ok()) {
      LOG_ERROR("open sync index: ", st);
      return st;
    }
  }
  ScopeGuard exit_idx([&] { idx->Exit(); });

  // --speedlimit holds for the run: one bucket for every file and thread.
  const std::unique_ptr<TokenBucket> limit = RunLimit(o.speedlimit);
  SyncRun sync{o, cfg, *idx, store, locks, live, pool, limit.get(), {}};
  TreeRun::Options ro;
  ro.threads = cfg.Threads;  // files at once; each runs --threads block workers
  ro.status_line = WantStatusLine(o.nobar);
  ro.count_dir = o.dir;
  ro.count_followsym = o.followsym;
  ro.pool = &pool;
  TreeRun run(ro);
  LocalSource walk = SyncWalk(o);
  run.Dispatch(
      walk, [&](TreeItem& f) { return sync.Check(f); },
      [&](const TreeItem& f, FileProgress* share) { return sync.Upload(f, share); });
  LOG_INFO("no more file to sync");
  // Entries the walk could not examine or hash are failed files too.
  return run.Close([](const RunCounts& c) {
    const int64_t fail = c.failed + c.unread;
    showSyncReport(c.sent, fail);
    if (fail == 0) return Status::OK();
    LOG_ERROR("not all files synced!");
    return Status::Error("not all files synced!");
  });
}

}  // namespace ostrel
