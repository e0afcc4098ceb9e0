#include "commands/restore.h"

#include <re2/re2.h>

#include <cstdio>
#include <memory>
#include <unordered_set>

#include "base/goformat.h"
#include "commands/dir_options.h"
#include "base/scope_guard.h"
#include "base/term_text.h"
#include "base/thread_pool.h"
#include "commands/json_output.h"
#include "local/ratelimit.h"
#include "local/status_line.h"
#include "local/walk.h"
#include "log/logext.h"
#include "state/appdir.h"
#include "state/lockfile.h"
#include "state/mdownload_record_mgr.h"
#include "transfer/archive_locks.h"
#include "transfer/interrupt.h"
#include "transfer/live_pipelines.h"
#include "tree/beneath.h"
#include "tree/dry_run.h"
#include "tree/restore_file.h"
#include "tree/source.h"
#include "tree/tree_run.h"

namespace ostrel {

namespace {

Status Fail(Status st) {
  LOG_ERROR(st.message());
  return st;
}

// The lock and the record store of a restore into `dir` (absolute): one
// restore per target directory at a time. The vault is left out on
// purpose: two restores into one directory collide whatever they fetch.
lockParam RestoreLock(const std::string& dir) { return lockParam{"", "restore:" + dir, "", ""}; }

std::string RestoreSummary(const RunCounts& c, double secs) {
  const int64_t rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(c.bytes) / secs) : 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f s, ", secs);
  return Sprintf("summary: %d files fetched, %d up to date, %d replaced, %d failed, %d bytes in ",
                 c.sent, c.up_to_date, c.replaced, c.failed, c.bytes) +
         buf + FormatBytes(rate) + "/s";
}

// The dry run: the listing, and for each archive the line of what the
// real run would download (a file already there with the listed size and
// ETag is left out). Sends nothing but the listing; makes and writes
// nothing.
Status DryRestore(const MDownloadArchiveOpts& o, const Config& cfg, const RE2* pattern,
                  const PathFilter& filter, const std::string& dir) {
  BeneathDir target;
  const bool have_target = BeneathDir::Open(dir, /*create=*/false, &target).ok();
  RestoreContext ctx;
  ctx.target = &target;
  DryRunList list("download");
  ListingSource listing(cfg, o.vault, o.prefix, pattern, dir);
  TreeItem item;
  while (listing.Next(&item)) {
    if (!item.name_error.ok()) {
      list.CannotDownload(item.archive, item.name_error);
      continue;
    }
    if (!filter.KeepsPath(item.rel)) continue;
    Present present = Present::kMissing;
    if (have_target) {
      if (Status st = ExaminePresent(ctx, item, /*may_hash=*/true, /*keep=*/false, &present);
          !st.ok()) {
        list.CannotDownload(item.archive, st);
        continue;
      }
    }
    if (present != Present::kSame) list.WouldDownload(item.archive, item.path, item.size);
  }
  if (!listing.error().ok()) return listing.error();
  return list.Finish("MDownloadArchive");
}

}  // namespace

Status restoreTree(Command& cmd, const MDownloadArchiveOpts& o, const Config& cfg, int json_fd) {
  if (o.vault.empty()) return Fail(Status::Error("mdownload archive must indicate vault"));
  if (!o.archive.empty() || !o.saveas.empty()) {
    cmd.Usage();
    return Fail(Status::Error("--archive and --saveas are not used with --dir"));
  }
  if (o.threads < 1 || o.threads > kMaxThreads) {
    return Fail(Status::Error(Sprintf("invalid --threads %d: must be between 1 and %d", o.threads,
                                      kMaxThreads)));
  }
  std::unique_ptr<RE2> pattern;
  if (!o.pattern.empty()) {
    RE2::Options ro;
    ro.set_log_errors(false);
    pattern = std::make_unique<RE2>(o.pattern, ro);
    if (!pattern->ok()) return Fail(Status::Error("invalid regular expression: " + pattern->error()));
  }
  PathFilter filter;
  if (Status st = MakePathFilter(o.filters, &filter); !st.ok()) return st;
  const std::string dir = AbsPath(o.dir);
  if (Status st = RefuseJsonDryRun(o.json, o.dryrun); !st.ok()) return st;
  if (o.dryrun) return DryRestore(o, cfg, pattern.get(), filter, dir);

  BeneathDir target;
  if (Status st = BeneathDir::Open(dir, /*create=*/true, &target); !st.ok()) {
    return Fail(Status::Error("MDownloadArchive: " + st.message()));
  }

  // An interrupt saves the progress of every block written so far, closes
  // the record store and removes the lock; the watcher lives from before
  // the lock is taken until after it is released.
  const lockParam lp = RestoreLock(dir);
  DirLockGuard dirlock(lp);
  LivePipelines live;
  MDownloadRecordMgr store;
  ThreadPool pool;  // the files' tasks and their block workers
  InterruptWatcher watcher([&] {
    live.SaveAll();
    store.store().Close();
    dirlock.Release();
  });
  if (Status st = dirlock.Lock(); !st.ok()) {
    return LockFailure(st, "another process is restoring into this dir, we have to exit");
  }
  ScopeGuard unlock([&dirlock] { dirlock.Release(); });
  store.DbDir() = RestoreLevelDbDir(lp);
  if (Status st = store.Init(); !st.ok()) return st;  // logged by the store
  ScopeGuard wait_store([&store] { store.WaitBackgroundJobs(); });

  RestoreContext ctx;
  ctx.cfg = &cfg;
  ctx.vault = o.vault;
  ctx.target = &target;
  ctx.store = &store;
  ctx.cache = EtagCache(&store.store());
  ctx.live = &live;
  ctx.pool = &pool;
  ctx.threads = o.threads;
  ctx.dbinterval = o.dbinterval;
  ctx.resume = o.resume;
  // --speedlimit holds for the run: one bucket for every file and thread.
  const std::unique_ptr<TokenBucket> limit = RunLimit(o.speedlimit);
  ctx.limit = limit.get();

  TreeRun::Options ro;
  ro.threads = cfg.Threads;
  ro.status_line = WantStatusLine(o.nobar || cfg.Quiet || o.json);
  ro.pool = &pool;
  TreeRun run(ro);
  JsonTransferLines json(json_fd);
  if (o.json) run.AddSink(&json);
  ListingSource listing(cfg, o.vault, o.prefix, pattern.get(), dir);
  // Paths taken by this run, temporary ones included: two names that lead
  // to one path ("a//b" and "a/b") would write one file at once.
  std::unordered_set<std::string> taken;
  run.Dispatch(
      listing,
      [&](TreeItem& item) -> std::optional<FileResult> {
        if (item.name_error.ok() &&
            (taken.count(item.rel) != 0 || taken.count(TempPath(item.rel)) != 0)) {
          item.name_error = Status::Error("another archive of this run restores to " + item.rel);
        }
        if (item.name_error.ok()) {
          taken.insert(item.rel);
          taken.insert(TempPath(item.rel));
        }
        if (!item.name_error.ok()) {
          LOG_ERRORF("MDownloadArchive: refused archive name [%s]: %s", TermSafe(item.archive),
                     TermSafe(item.name_error.message()));
          return FileResult{Outcome::kFailed, item.name_error, "", false};
        }
        if (!filter.KeepsPath(item.rel)) return FileResult{Outcome::kSkipped, Status::OK(), "", false};
        // What the cache vouches for needs no task.
        Present present = Present::kMissing;
        if (ExaminePresent(ctx, item, /*may_hash=*/false, false, &present).ok() &&
            present == Present::kSame) {
          LOG_DEBUGF("[%s] is up to date", TermSafe(item.path));
          return FileResult{Outcome::kUpToDate, Status::OK(), item.etag, false};
        }
        return std::nullopt;
      },
      [&](const TreeItem& item, FileProgress* share) {
        FileResult r = RestoreFile(ctx, item, share);
        switch (r.outcome) {
          case Outcome::kSent:
            LOG_INFOF(r.replaced ? "Download archive [%s:%s] to [%s] success, replacing a different file"
                                 : "Download archive [%s:%s] to [%s] success",
                      o.vault, TermSafe(item.archive), TermSafe(item.path));
            break;
          case Outcome::kUpToDate:
            LOG_DEBUGF("[%s] is up to date", TermSafe(item.path));
            break;
          default:
            LOG_ERRORF("Download archive [%s:%s] to [%s] failed: %s", o.vault,
                       TermSafe(item.archive), TermSafe(item.path), TermSafe(r.err.message()));
        }
        return r;
      });
  return run.Close(
      [&](const RunCounts& c) {
        if (o.json) (void)json.Summary(c.unread);
        if (!listing.error().ok()) return listing.error();  // logged by the listing
        if (c.failed == 0) return Status::OK();
        Status err = Status::Error(Sprintf("MDownloadArchive: %d of %d files failed", c.failed,
                                           c.sent + c.up_to_date + c.failed));
        LOG_ERROR(err.message());
        return err;
      },
      RestoreSummary);
}

}  // namespace ostrel
