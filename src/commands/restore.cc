#include "commands/restore.h"

#include <re2/re2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/goformat.h"
#include "commands/dir_options.h"
#include "base/term_text.h"
#include "base/thread_pool.h"
#include "commands/json_output.h"
#include "commands/locked_run.h"
#include "local/ratelimit.h"
#include "local/status_line.h"
#include "local/walk.h"
#include "log/logext.h"
#include "state/appdir.h"
#include "state/lockfile.h"
#include "state/mdownload_record_mgr.h"
#include "state/spill_map.h"
#include "transfer/archive_locks.h"
#include "transfer/live_pipelines.h"
#include "tree/beneath.h"
#include "tree/dry_run.h"
#include "tree/restore_file.h"
#include "tree/file_list.h"
#include "tree/shard.h"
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
// A shard or a list (by its digest) has its own, so that the shards of
// one tree restore at once.
lockParam RestoreLock(const std::string& dir, const std::string& part) {
  return lockParam{"", "restore:" + dir, "", "", part};
}

// The part of the target a restore takes: a shard, the paths of a list (of
// the shard, taken by the filter), or all. *part names it for the lock.
struct RestorePart {
  Shard shard;
  std::unique_ptr<SpillMap> wanted;  // path -> "0" (ListingSource)
  std::string lock_part;
};

Status MakeRestorePart(const MDownloadArchiveOpts& o, const PathFilter& filter,
                       const std::string& dir, RestorePart* part) {
  if (Status st = ParseShard(o.shard, &part->shard); !st.ok()) return Fail(st);
  if (!o.files_from.empty() && !o.files_from0.empty()) {
    return Fail(Status::Error("--files-from and --files-from0 cannot be given together"));
  }
  if (part->shard.active()) part->lock_part = "shard " + part->shard.Text();
  if (o.files_from.empty() && o.files_from0.empty()) return Status::OK();
  const bool nul = !o.files_from0.empty();
  FileList list;
  if (Status st = FileList::Read(nul ? o.files_from0 : o.files_from, nul, dir, &list); !st.ok()) {
    return Fail(st);
  }
  if (!part->shard.active()) part->lock_part = "list " + list.Digest();
  part->wanted = std::make_unique<SpillMap>();
  for (std::string rel; list.Next(&rel);) {
    if (part->shard.Holds(rel) && filter.KeepsPath(rel)) part->wanted->Insert(rel, "0");
  }
  return Status::OK();
}

std::string RestoreSummary(const RunCounts& c, double secs) {
  const int64_t rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(c.bytes) / secs) : 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f s, ", secs);
  return Sprintf("summary: %d files fetched, %d up to date, %d replaced, %d failed, %d bytes in ",
                 c.sent, c.up_to_date, c.replaced, c.failed, c.bytes) +
         buf + FormatBytes(rate) + "/s";
}

// The options checked before anything is made; *pattern compiled (null
// without one). A failure is logged.
Status CheckRestoreOptions(Command& cmd, const MDownloadArchiveOpts& o,
                           std::unique_ptr<RE2>* pattern) {
  if (o.vault.empty()) return Fail(Status::Error("mdownload archive must indicate vault"));
  if (!o.archive.empty() || !o.saveas.empty()) {
    cmd.Usage();
    return Fail(Status::Error("--archive and --saveas are not used with --dir"));
  }
  // The rule of every directory run, not the row's rule of one archive.
  if (Status st = kThreadsRange.Check(o.threads); !st.ok()) return Fail(st);
  if (!o.pattern.empty()) {
    RE2::Options ro;
    ro.set_log_errors(false);
    *pattern = std::make_unique<RE2>(o.pattern, ro);
    if (!(*pattern)->ok()) {
      return Fail(Status::Error("invalid regular expression: " + (*pattern)->error()));
    }
  }
  return Status::OK();
}

// The filter of a restore's listing, on the dispatching thread: the run's
// decision (RestorePlan) without hashing, which the task does. A refused
// name or a path that cannot take the archive fails there, with its line; a
// file the ETag cache vouches for needs no task. In a dry run the decision
// hashes what is there and checks the room (nothing else would), logs
// nothing, and is kept for the dry task, which runs right after it.
class RestoreCheck {
 public:
  RestoreCheck(const PathFilter& filter, const RestoreContext& ctx, bool dry)
      : plan_(filter, ctx), ctx_(ctx), dry_(dry) {}

  std::optional<FileResult> operator()(TreeItem& item) {
    const RestoreDecision d = plan_.Decide(item, /*may_hash=*/dry_, /*room=*/dry_);
    last_ = d;
    switch (d.action) {
      case RestoreDecision::Action::kRefuse:
        if (!dry_) {
          LOG_ERRORF("MDownloadArchive: refused archive name [%s]: %s", TermSafe(item.archive),
                     TermSafe(d.why.message()));
        }
        return FileResult{Outcome::kFailed, d.why, "", false};
      case RestoreDecision::Action::kFail:
        if (!dry_) {
          LOG_ERRORF("Download archive [%s:%s] to [%s] failed: %s", ctx_.vault,
                     TermSafe(item.archive), TermSafe(item.path), TermSafe(d.why.message()));
        }
        return FileResult{Outcome::kFailed, d.why, "", false};
      case RestoreDecision::Action::kSkip:
        return FileResult{Outcome::kSkipped, Status::OK(), "", false};
      case RestoreDecision::Action::kUpToDate:
        if (!dry_) LOG_DEBUGF("[%s] is up to date", TermSafe(item.path));
        return FileResult{Outcome::kUpToDate, Status::OK(), item.etag, false};
      case RestoreDecision::Action::kFetch:
        break;
    }
    return std::nullopt;
  }

  // The dry run's task: what the fetch the last decision asked for would do.
  FileResult WouldFetch() const {
    return FileResult{Outcome::kSent, Status::OK(), "", last_.present != Present::kMissing};
  }

 private:
  RestorePlan plan_;
  const RestoreContext& ctx_;
  const bool dry_;
  RestoreDecision last_;
};

// One file's task: its restore, and the line that reports it.
FileResult RestoreAndReport(const RestoreContext& ctx, const TreeItem& item, FileProgress* share) {
  FileResult r = RestoreFile(ctx, item, share);
  switch (r.outcome) {
    case Outcome::kSent:
      LOG_INFOF(r.replaced ? "Download archive [%s:%s] to [%s] success, replacing a different file"
                           : "Download archive [%s:%s] to [%s] success",
                ctx.vault, TermSafe(item.archive), TermSafe(item.path));
      break;
    case Outcome::kUpToDate:
      LOG_DEBUGF("[%s] is up to date", TermSafe(item.path));
      break;
    default:
      LOG_ERRORF("Download archive [%s:%s] to [%s] failed: %s", ctx.vault, TermSafe(item.archive),
                 TermSafe(item.path), TermSafe(r.err.message()));
  }
  return r;
}

}  // namespace

Status restoreTree(Command& cmd, const MDownloadArchiveOpts& o, const Config& cfg, int json_fd) {
  std::unique_ptr<RE2> pattern;
  if (Status st = CheckRestoreOptions(cmd, o, &pattern); !st.ok()) return st;
  PathFilter filter;
  if (Status st = MakePathFilter(o.filters, &filter); !st.ok()) return st;
  const std::string dir = AbsPath(o.dir);
  if (Status st = RefuseJsonDryRun(o.json, o.dryrun); !st.ok()) return st;
  RestorePart part;
  if (Status st = MakeRestorePart(o, filter, dir, &part); !st.ok()) return st;
  // A dry run makes nothing: a target not there yet holds no file, and
  // every archive is new.
  BeneathDir target;
  if (o.dryrun) {
    (void)BeneathDir::Open(dir, /*create=*/false, &target);
  } else if (Status st = BeneathDir::Open(dir, /*create=*/true, &target); !st.ok()) {
    return Fail(Status::Error("MDownloadArchive: " + st.message()));
  }
  const lockParam lp = RestoreLock(dir, part.lock_part);
  LockedRun<MDownloadRecordMgr> held(lp, RestoreLevelDbDir(lp), {}, o.dryrun);
  if (Status st = held.Open("another process is restoring into this dir, we have to exit"); !st.ok()) {
    return st;
  }

  RestoreContext ctx;
  ctx.services.Cfg = &cfg;
  ctx.vault = o.vault;
  ctx.target = &target;
  if (!o.dryrun) {
    ctx.store = &held.store();
    ctx.cache = EtagCache(&held.store().store());
    ctx.services.Live = &held.live();
    ctx.services.Pool = &held.pool();
  }
  ctx.threads = o.threads;
  ctx.dbinterval = o.dbinterval;
  ctx.resume = o.resume;
  ctx.mode = RestoredFileMode();
  // --speedlimit holds for the run: one bucket for every file and thread.
  const std::unique_ptr<TokenBucket> run_limit = RunLimit(o.speedlimit);
  ctx.services.RunLimit = run_limit.get();

  DryRunList dry("download");
  TreeRun run(TreeRun::Of(cfg, o.nobar || o.json, &held.pool(), o.dryrun ? &dry : nullptr));
  JsonTransferLines json(json_fd);
  if (o.json) run.AddSink(&json);
  ListingSource listing(cfg, o.vault, o.prefix, pattern.get(), dir, part.shard,
                        std::move(part.wanted));
  RestoreCheck check(filter, ctx, o.dryrun);
  run.Dispatch(
      listing, [&](TreeItem& item) { return check(item); },
      [&](const TreeItem& item, FileProgress* share) {
        if (o.dryrun) return check.WouldFetch();
        return RestoreAndReport(ctx, item, share);
      });
  if (o.dryrun) {
    run.Wait();
    if (!listing.error().ok()) return listing.error();
    return dry.Finish("MDownloadArchive");
  }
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
