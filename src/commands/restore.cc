#include "commands/restore.h"

#include <re2/re2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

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
  std::unique_ptr<std::unordered_map<std::string, bool>> wanted;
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
  part->wanted = std::make_unique<std::unordered_map<std::string, bool>>();
  for (std::string rel; list.Next(&rel);) {
    if (part->shard.Holds(rel) && filter.KeepsPath(rel)) part->wanted->emplace(rel, false);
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

// The dry run: the listing, and for each archive the line of what the
// real run would do, decided as the real run decides (RestorePlan): a file
// already there with the listed size and ETag is left out, one that differs
// "would replace", a refusal is the real run's. Sends nothing but the
// listing; makes and writes nothing.
Status DryRestore(const MDownloadArchiveOpts& o, const Config& cfg, const RE2* pattern,
                  const PathFilter& filter, const std::string& dir, RestorePart& part) {
  BeneathDir target;
  (void)BeneathDir::Open(dir, /*create=*/false, &target);  // not there yet: every file is new
  RestoreContext ctx;
  ctx.target = &target;
  DryRunList list("download");
  ListingSource listing(cfg, o.vault, o.prefix, pattern, dir, part.shard, std::move(part.wanted));
  RestorePlan plan(filter, ctx);
  TreeItem item;
  while (listing.Next(&item)) {
    if (!item.unusable.ok()) {
      list.CannotDownload(item.archive, item.unusable);
      continue;
    }
    const RestoreDecision d = plan.Decide(item, /*may_hash=*/true, /*room=*/true);
    switch (d.action) {
      case RestoreDecision::Action::kRefuse:
      case RestoreDecision::Action::kFail:
        list.CannotDownload(item.archive, d.why);
        break;
      case RestoreDecision::Action::kSkip:
      case RestoreDecision::Action::kUpToDate:
        break;
      case RestoreDecision::Action::kFetch:
        if (d.present == Present::kMissing) {
          list.WouldDownload(item.archive, item.path, item.size);
        } else {
          list.WouldReplace(item.archive, item.path, item.size);
        }
        break;
    }
  }
  if (!listing.error().ok()) return listing.error();
  return list.Finish("MDownloadArchive");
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
  if (o.threads < 1 || o.threads > kMaxThreads) {
    return Fail(Status::Error(Sprintf("invalid --threads %d: must be between 1 and %d", o.threads,
                                      kMaxThreads)));
  }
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
// decision (RestorePlan, the dry run's too) without hashing, which the task
// does. A refused name or a path that cannot take the archive fails there,
// with its line; a file the ETag cache vouches for needs no task.
class RestoreCheck {
 public:
  RestoreCheck(const PathFilter& filter, const RestoreContext& ctx) : plan_(filter, ctx), ctx_(ctx) {}

  std::optional<FileResult> operator()(TreeItem& item) {
    const RestoreDecision d = plan_.Decide(item, /*may_hash=*/false, /*room=*/false);
    switch (d.action) {
      case RestoreDecision::Action::kRefuse:
        LOG_ERRORF("MDownloadArchive: refused archive name [%s]: %s", TermSafe(item.archive),
                   TermSafe(d.why.message()));
        return FileResult{Outcome::kFailed, d.why, "", false};
      case RestoreDecision::Action::kFail:
        LOG_ERRORF("Download archive [%s:%s] to [%s] failed: %s", ctx_.vault,
                   TermSafe(item.archive), TermSafe(item.path), TermSafe(d.why.message()));
        return FileResult{Outcome::kFailed, d.why, "", false};
      case RestoreDecision::Action::kSkip:
        return FileResult{Outcome::kSkipped, Status::OK(), "", false};
      case RestoreDecision::Action::kUpToDate:
        LOG_DEBUGF("[%s] is up to date", TermSafe(item.path));
        return FileResult{Outcome::kUpToDate, Status::OK(), item.etag, false};
      case RestoreDecision::Action::kFetch:
        break;
    }
    return std::nullopt;
  }

 private:
  RestorePlan plan_;
  const RestoreContext& ctx_;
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
  if (o.dryrun) return DryRestore(o, cfg, pattern.get(), filter, dir, part);

  BeneathDir target;
  if (Status st = BeneathDir::Open(dir, /*create=*/true, &target); !st.ok()) {
    return Fail(Status::Error("MDownloadArchive: " + st.message()));
  }
  const lockParam lp = RestoreLock(dir, part.lock_part);
  LockedRun<MDownloadRecordMgr> held(lp, RestoreLevelDbDir(lp));
  if (Status st = held.Open("another process is restoring into this dir, we have to exit"); !st.ok()) {
    return st;
  }

  RestoreContext ctx;
  ctx.services.Cfg = &cfg;
  ctx.services.Live = &held.live();
  ctx.services.Pool = &held.pool();
  ctx.vault = o.vault;
  ctx.target = &target;
  ctx.store = &held.store();
  ctx.cache = EtagCache(&held.store().store());
  ctx.threads = o.threads;
  ctx.dbinterval = o.dbinterval;
  ctx.resume = o.resume;
  ctx.mode = RestoredFileMode();
  // --speedlimit holds for the run: one bucket for every file and thread.
  const std::unique_ptr<TokenBucket> limit = RunLimit(o.speedlimit);
  ctx.services.RunLimit = limit.get();

  TreeRun::Options ro;
  ro.threads = cfg.Threads;
  ro.status_line = WantStatusLine(o.nobar || cfg.Quiet || o.json);
  ro.pool = &held.pool();
  TreeRun run(ro);
  JsonTransferLines json(json_fd);
  if (o.json) run.AddSink(&json);
  ListingSource listing(cfg, o.vault, o.prefix, pattern.get(), dir, part.shard,
                        std::move(part.wanted));
  RestoreCheck check(filter, ctx);
  run.Dispatch(
      listing, [&](TreeItem& item) { return check(item); },
      [&](const TreeItem& item, FileProgress* share) { return RestoreAndReport(ctx, item, share); });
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
