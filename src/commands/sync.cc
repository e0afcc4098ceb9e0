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
#include "commands/dryrun.h"
#include "commands/run_progress.h"
#include "commands/upload.h"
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

std::string SyncArchiveName(const std::string& path, const std::string& trimpath,
                            const std::string& prefix, bool transwinsep) {
  std::string name;
  if (prefix.empty()) {
    name = path;  // the trim path only shapes prefixed names
  } else if (!trimpath.empty()) {
    const bool trims = path.compare(0, trimpath.size(), trimpath) == 0;
    name = prefix + (trims ? path.substr(trimpath.size()) : path);
  } else {
    const size_t slash = path.rfind('/');
    name = prefix + (slash == std::string::npos ? path : path.substr(slash + 1));
  }
  return transwinsep ? TransWinSep(std::move(name)) : name;
}

void showSyncReport(int64_t success, int64_t fail) {
  const std::string rule(24, '=');
  FdWriter(1).Write(rule + "\n" + Sprintf("|%10s|%10s|\n", "succ", "fail") +
                    std::string(24, '-') + "\n" + Sprintf("|%10d|%10d|\n", success, fail) +
                    rule + "\n");
}

namespace {

// What one sync run shares with its workers. Everything here outlives the
// workers: they are joined before the run returns.
struct SyncRun {
  const SyncDirOpts& opts;
  const Config& cfg;
  syncIdx& idx;
  mputRecordMgr& store;
  ArchiveLocks& locks;
  LivePipelines& live;
  ThreadPool& pool;
  TransferProgress& progress;
  TokenBucket* limit;  // --speedlimit, shared by every file; nullptr: none
  std::atomic<int64_t> succ{0};
  std::atomic<int64_t> fail{0};

  mputParam Params(const fileEntry& fe) const {
    mputParam p;
    p.Vault = opts.vault;
    p.Archive = SyncArchiveName(fe.FilePath, opts.trimpath, opts.prefix, opts.transwinsep);
    p.FilePath = fe.FilePath;
    p.Identity = fe.Id;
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
    p.Walked.etag = fe.Etag;
    p.Walked.stamp = fe.Stamp;
    return p;
  }

  // One file's check against the index, on the thread that takes the walk's
  // files: true when the file has to be sent. A file already in the vault,
  // or one that cannot be checked (logged, counted as failed), is over here,
  // so an unchanged file is never handed to a worker.
  bool NeedsUpload(const fileEntry& fe) {
    const std::string archive =
        SyncArchiveName(fe.FilePath, opts.trimpath, opts.prefix, opts.transwinsep);
    FileProgress share(&progress);
    bool synced = false;
    if (Status st = idx.IsSynced(opts.vault, archive, fe, &synced); !st.ok()) {
      LOG_ERRORF("sync check [%s] as [%s:%s]: %s", fe.FilePath, opts.vault, archive, st.message());
      fail.fetch_add(1);
      share.End(false, fe.FileSize);
      LOG_ERROR("sync failed");
      return false;
    }
    if (synced) share.Skip(fe.FileSize);
    return !synced;
  }

  // One file that needs it: the upload, and the record of its success.
  void Upload(const fileEntry& fe) {
    mputParam p = Params(fe);
    FileProgress share(&progress);
    const std::string vault = p.Vault, archive = p.Archive;
    p.Progress = &share;
    if (Status st = mputWithRetry(std::move(p), nullptr, nullptr, &store); !st.ok()) {
      fail.fetch_add(1);
      share.End(false, fe.FileSize);
      LOG_ERROR("sync failed");  // the upload has logged the file and the reason
      return;
    }
    succ.fetch_add(1);
    share.End(true, fe.FileSize);
    (void)idx.SyncLog(vault, archive, fe);  // a failure is logged there, not counted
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
  fileEntry fe;
  QueuedFiles queued;  // as the real run queues them
  while (idx->GetNextSyncFile(&fe)) {
    const std::string archive = SyncArchiveName(fe.FilePath, o.trimpath, o.prefix, o.transwinsep);
    if (!queued.First(fe.FilePath, archive, fe.Id)) continue;
    bool synced = false;
    if (Status st = idx->IsSynced(o.vault, archive, fe, &synced); !st.ok()) {
      list.Cannot(fe.FilePath, st);
    } else if (!synced) {
      list.Would(fe.FilePath, archive, fe.FileSize);
    }
  }
  list.AddUnwalked(idx->WalkFailures());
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

  RunProgress progress(WantStatusLine(o.nobar), /*files=*/true);
  progress.CountTree(o.dir, o.followsym);
  // --speedlimit holds for the run: one bucket for every file and thread.
  const std::unique_ptr<TokenBucket> limit = RunLimit(o.speedlimit);
  SyncRun run{o, cfg, *idx, store, locks, live, pool, progress.progress(), limit.get()};
  // Each file is checked here; at most `threads` files are sent at once.
  // Workers start as the first files to send need them and take files by
  // hand-over, so the walk stays one file ahead.
  const size_t max_workers = static_cast<size_t>(std::clamp<int64_t>(cfg.Threads, 1, 999));
  Chan<fileEntry> files(0);
  std::vector<std::thread> workers;
  fileEntry fe;
  QueuedFiles queued;
  while (idx->GetNextSyncFile(&fe)) {
    if (!queued.First(fe.FilePath, SyncArchiveName(fe.FilePath, o.trimpath, o.prefix, o.transwinsep),
                      fe.Id)) {
      FileProgress(&progress.progress()).Skip(fe.FileSize);
      continue;
    }
    if (!run.NeedsUpload(fe)) continue;
    if (files.TrySend(std::move(fe))) continue;
    if (workers.size() < max_workers) {
      workers.emplace_back([&] {
        while (std::optional<fileEntry> f = files.Recv()) run.Upload(*f);
      });
    }
    files.Send(std::move(fe));
  }
  LOG_INFO("no more file to sync");
  files.Close();
  for (std::thread& t : workers) t.join();

  // Entries the walk could not examine or hash are failed files too.
  run.fail.fetch_add(idx->WalkFailures());
  progress.progress().AddFailed(idx->WalkFailures());
  progress.Finish();
  const int64_t succ = run.succ.load(), fail = run.fail.load();
  showSyncReport(succ, fail);
  Status result;
  if (fail != 0) {
    LOG_ERROR("not all files synced!");
    result = Status::Error("not all files synced!");
  }
  progress.LogSummary();
  return result;
}

}  // namespace ostrel
