#include "commands/sync.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/goformat.h"
#include "base/scope_guard.h"
#include "base/thread_pool.h"
#include "base/writer.h"
#include "cli/option_table.h"
#include "commands/archive_ops.h"
#include "commands/commands.h"
#include "commands/json_output.h"
#include "commands/locked_run.h"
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
#include "transfer/live_pipelines.h"
#include "transfer/mput.h"
#include "transfer/retry.h"
#include "base/term_text.h"
#include "local/walk.h"
#include "tree/filter.h"
#include "tree/vault_listing.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The options of Sync beyond the directory options: name, field, default,
// usage.
const OptionTable<SyncDirOpts>& SyncDirTable() {
  static const OptionTable<SyncDirOpts>& t = *new OptionTable<SyncDirOpts>{
      {"threads", &SyncDirOpts::threads, 5, "sync thread number", kThreadsRange},
      {"nobar", &SyncDirOpts::nobar, false, "not show the status line"},
      {"dryrun", &SyncDirOpts::dryrun, false, "list the new and changed files, send nothing"},
      {"delete", &SyncDirOpts::delete_extras, false,
       "delete the archives that have no local file, once every file was sent"},
      {"max-delete", &SyncDirOpts::max_delete, kMaxDeleteHalf,
       "with --delete, fail instead of deleting more archives than this",
       {-1, INT64_MAX, "invalid --max-delete %d: must be -1 (no limit) or 0 or more", true}},
      {"json", &SyncDirOpts::json, false, "one JSON object per file and a summary"},
  };
  return t;
}

const char* const kSyncMirrorHelp =
    "\nSync compares the dir with the vault as well as with its own record: it lists the archives "
    "whose names begin with the dir's name once per run, and sends every file whose archive is "
    "missing or holds other content. Archives there with no local file are counted; --dryrun "
    "lists them\n\n"
    "    --delete        delete the archives that have no local file, once every file was sent\n"
    "    --max-delete    with --delete, fail instead of deleting more archives than this\n    ";

const char* const kSyncDeleteGuardHelp =
    "\nWhat --delete deletes: every archive of the name space (the archives whose names begin "
    "with the dir's name) that no file of the dir claims and the filters do not leave out, "
    "whoever sent it: two runs that share one name space delete each other's archives. It deletes "
    "nothing, and the run fails, after a failed file, after a walk that found no entry at all in "
    "the dir (an emptied directory, a disk not mounted), and when the archives to delete are more "
    "than half of the name space, unless --max-delete allows that many (-1: no limit). --delete "
    "with --prefix needs --trimpath, so that each name maps back to its path\n    ";

}  // namespace

SyncDirOpts::SyncDirOpts() { SetDefaults(SyncDirTable(), *this); }

SyncDirOpts& SyncDirOptions() { return CommandOptions<SyncDirOpts>(); }

Command& CmdSyncDir() {
  static Command& c = MakeCommand(
      syncDir,
      {"Sync [--vault vaultname] [--dir localdir] [options]",
       "sync the modified files of specified dir to specified vault",
       std::string("\nSync sync the modified files of specified dir to specified vault.\n\nThe --vault option specify the vault name.\n\nThe --dir option specify the local dir.\n\nThe options listed below are optional.\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n\t--threads       sync thread number\n    "
             "--nobar         not show the status line\n    --dryrun        list the new and changed files, send nothing\n    --json          one JSON object per file as it ends and a closing summary (JSON Lines)\n    ") + kSyncMirrorHelp + kDirFilterHelp + kSyncDeleteGuardHelp + kDirSelectHelp + kSyncPartDeleteHelp},
      [](FlagSet& flags) {
        RegisterDirCommandOptions(SyncDirTable(), SyncDirOptions(), flags,
                                  {{"speedlimit", "the limit speed"},
                                   {"transwinsep", "trans windows seperator"}});
      });
  return c;
}

// ---- Run operations ----

Status check_sync_params(const std::vector<std::string>& args) {
  const SyncDirOpts& o = SyncDirOptions();
  if (!args.empty()) return UnknownOptions(args);
  if (o.vault.empty()) return Status::Error("must specify vault");
  if (o.dir.empty()) return Status::Error("must specify local dir");
  if (Status st = CheckRanges(SyncDirTable(), o, &CmdSyncDir().Flag); !st.ok()) return st;
  if (o.delete_extras && (!o.files_from.empty() || !o.files_from0.empty())) {
    // A list is not the whole tree: every archive of a file it leaves out
    // would look extra.
    return Status::Error("--delete cannot be given with --files-from or --files-from0: a list "
                         "is not the whole dir, so what is extra cannot be told");
  }
  if (o.delete_extras && !o.prefix.empty() && o.trimpath.empty()) {
    // The name is the prefix and the base name: which file an archive
    // stands for cannot be told, so neither can what is extra, nor whether
    // an excluded path is behind it.
    std::string top = AbsPath(o.dir);
    if (top.back() != '/') top += '/';
    return Status::Error("--delete needs archive names that map back to paths: with --prefix "
                         "alone the names keep only the base names; give --trimpath " +
                         TermSafe(top) + " as well");
  }
  return Status::OK();
}

std::string SyncNameSpace(const std::string& dir, const std::string& trimpath,
                          const std::string& prefix, bool transwinsep) {
  std::string top = AbsPath(dir);
  if (top.back() != '/') top += '/';
  return SyncArchiveName(top, trimpath, prefix, transwinsep);
}

void showSyncReport(int64_t success, int64_t fail) {
  const std::string rule(24, '=');
  // A failed write to standard output is kept: it fails the command at its
  // end (StandardOutputFailure).
  (void)FdWriter(1).Write(rule + "\n" + Sprintf("|%10s|%10s|\n", "succ", "fail") +
                    std::string(24, '-') + "\n" + Sprintf("|%10d|%10d|\n", success, fail) +
                    rule + "\n");
}

namespace {

NameRule SyncRule(const SyncDirOpts& o) {
  return NameRule{o.trimpath, o.prefix, o.transwinsep, /*upload_cuts=*/false};
}

// The walk of a sync run (or its list): every file the filter and the
// shard take, hashed on the walk's thread, named by Sync's rule.
std::unique_ptr<DirSource> SyncWalk(const SyncDirOpts& o, const PathFilter& filter,
                                    DirSelection& sel, WalkHooks skipped) {
  return std::make_unique<DirSource>(o.dir, o.followsym, SyncRule(o), /*hash=*/true, filter,
                                     sel.shard, sel.list_or_null(), std::move(skipped));
}

// An archive of the name space with no local file.
struct ListedExtra {
  std::string name;
  int64_t size = 0;
  std::string hash;
};

// What a run knows of the vault: the listing of the task's name space, when
// it could be read, and which of its archives the walked files claim. Used
// by the dispatching thread.
class VaultView {
 public:
  VaultView(const SyncDirOpts& o, const PathFilter& filter, Shard shard, const Config& cfg)
      : filter_(filter), shard_(shard), ns_(SyncNameSpace(o.dir, o.trimpath, o.prefix, o.transwinsep)) {
    if (Status st = VaultListing::Load(cfg, o.vault, ns_, &listing_); !st.ok()) {
      if (RefusesEveryFile(st, /*vault_only=*/true)) {
        // Every file would be refused the same way: one error, nothing sent.
        refused_ = Status::Error(Sprintf("Sync: cannot list the archives of %s under %s: %s",
                                         o.vault, ns_, st.message()));
        LOG_ERROR(refused_.message());
        return;
      }
      LOG_WARNF("cannot list the archives of %s under %s: %s; Sync goes on from its index alone%s",
                o.vault, TermSafe(ns_), st.message(),
                o.delete_extras ? " and deletes nothing" : "");
      return;
    }
    listed_ = true;
    for (const std::string& name : listing_.NotUtf8()) {
      LOG_ERRORF("list archives: the archive name %s is not valid UTF-8; it is left as it is",
                 TermSafe(name));
    }
  }

  // Listed names that are not UTF-8: failed entries of the run.
  const std::vector<std::string>& NotUtf8() const { return listing_.NotUtf8(); }

  const std::string& name_space() const { return ns_; }
  // The service refused the listing as it would refuse every file (the
  // credentials, a vault that does not exist): the run sends nothing.
  const Status& refused() const { return refused_; }

  // Whether the vault's listing says the file `archive` with ETag `etag`,
  // which is then the run's, must be sent: its archive is missing or holds
  // other content. False without a listing of the name, and when the vault
  // holds that content: the index then decides, as it always has (a file it
  // does not record is sent).
  bool Differs(const std::string& archive, const std::string& etag) {
    if (!listed_ || archive.compare(0, ns_.size(), ns_) != 0) return false;
    const ListedArchive* a = listing_.Find(archive);
    if (a != nullptr && !a->claimed) {
      ++claimed_;
      listing_.Claim(archive);
    }
    return a == nullptr || a->hash != etag;
  }

  // Listed archives no walked file claimed and the filters do not leave out
  // (each name mapped back to its path below the dir, which the filter and
  // the shard ask), in byte order, one at a time: there may be millions.
  void ForEachExtra(const std::function<void(const ListedExtra&)>& f) const {
    if (!listed_) return;
    ListedExtra x;
    listing_.ForEachUnclaimed([&](const std::string& name, const ListedArchive& a) {
      const std::string_view rel = std::string_view(name).substr(ns_.size());
      if (shard_.Holds(rel) && filter_.KeepsPath(rel)) {
        x.name = name;
        x.size = a.size;
        x.hash = a.hash;
        f(x);
      }
      return true;
    });
  }
  // The count of ForEachExtra's archives; *listed: every archive of the
  // name space (of the shard).
  int64_t CountExtras(int64_t* listed) const {
    *listed = 0;
    if (!listed_) return 0;
    int64_t n = 0, unclaimed = 0, others = 0;  // others: unclaimed names of other shards
    listing_.ForEachUnclaimed([&](const std::string& name, const ListedArchive&) {
      ++unclaimed;
      const std::string_view rel = std::string_view(name).substr(ns_.size());
      if (!shard_.Holds(rel)) {
        ++others;
      } else if (filter_.KeepsPath(rel)) {
        ++n;
      }
      return true;
    });
    *listed = claimed_ + unclaimed - others;
    return n;
  }

 private:
  const PathFilter& filter_;
  const Shard shard_;
  const std::string ns_;
  VaultListing listing_;
  bool listed_ = false;
  Status refused_;
  int64_t claimed_ = 0;  // listed names a walked file claimed
};

// The extras after the files: reported, or with --delete deleted (into
// `dry` instead, when given). Each extra is an event of `run` (when given):
// "extra", or "deleted" once gone. --delete deletes nothing, and fails the
// run naming the count, after failed files (`failed`), after a walk that
// found no entry at all (`walked_entries` 0: an emptied or unmounted dir),
// beyond --max-delete, and without --max-delete beyond half the name space.
Status HandleExtras(const SyncDirOpts& o, const Config& cfg, const VaultView& vault,
                    int64_t failed, int64_t walked_entries, DryRunList* dry, TreeRun* run) {
  int64_t listed = 0;
  const int64_t n = vault.CountExtras(&listed);
  if (n == 0) return Status::OK();
  // The extras are read from the listing again at each use, never gathered.
  auto each = [&vault](const std::function<void(const ListedExtra&)>& f) { vault.ForEachExtra(f); };
  const char* archives = n == 1 ? "archive" : "archives";
  auto tell = [run](const ListedExtra& x, Outcome outcome) {
    if (run == nullptr) return;
    FileEvent e;
    e.archive = x.name;
    e.size = x.size;
    e.etag = x.hash;
    e.outcome = outcome;
    run->Tell(e);
  };
  auto keep_all = [&] {
    each([&](const ListedExtra& x) { tell(x, Outcome::kExtra); });
  };
  const std::string ns = TermSafe(vault.name_space());
  if (!o.delete_extras) {
    keep_all();
    if (dry != nullptr) {
      each([](const ListedExtra& x) {
        // A failed write to standard output is kept: it fails the command at its
        // end (StandardOutputFailure).
        (void)FdWriter(1).Write(Sprintf("no local file for %s\n", TermSafe(x.name)));
      });
    }
    LOG_INFOF("%d %s under %s have no local file (--delete deletes them)", n, archives, ns);
    return Status::OK();
  }
  if (failed != 0) {
    keep_all();
    LOG_ERRORF("%d %s with no local file not deleted: %d files failed", n, archives, failed);
    return Status::OK();  // the run fails already
  }
  Status refused;
  if (walked_entries == 0) {
    // What an emptied directory and a mount point whose disk is not mounted
    // look like: every archive would go.
    refused = Status::Error(Sprintf(
        "refusing to delete %d %s with no local file: the walk of %s found no entry at all (an "
        "empty directory, or a disk not mounted?); --delete deletes nothing after such a walk",
        n, archives, TermSafe(o.dir)));
  } else if (o.max_delete >= 0 && n > o.max_delete) {
    refused = Status::Error(
        Sprintf("refusing to delete %d %s with no local file: more than --max-delete %d", n,
                archives, o.max_delete));
  } else if (o.max_delete == kMaxDeleteHalf && 2 * n > listed) {
    refused = Status::Error(Sprintf(
        "refusing to delete %d of the %d archives under %s with no local file: more than half of "
        "them; --max-delete %d allows it",
        n, listed, ns, n));
  }
  if (!refused.ok()) {
    keep_all();
    LOG_ERROR(refused.message());
    return refused;
  }
  if (dry != nullptr) {
    each([dry](const ListedExtra& x) { dry->WouldDelete(x.name); });
    return Status::OK();
  }
  int64_t deleted = 0;
  each([&](const ListedExtra& x) {
    if (DeleteOneArchive(o.vault, x.name, cfg).ok()) {
      ++deleted;
      tell(x, Outcome::kDeleted);
    } else {
      tell(x, Outcome::kExtra);  // still there; the failure is logged
    }
  });
  LOG_INFOF("deleted %d of %d %s with no local file", deleted, n, archives);
  if (deleted != n) return Status::Error(Sprintf("%d archives not deleted", n - deleted));
  return Status::OK();
}

// What the check of one walked file decides.
enum class FileCheck {
  kAgain,       // the run has this file under this name already
  kRefused,     // its name is refused (*err): another file's, not UTF-8
  kSend,        // new or changed
  kUpToDate,    // the vault and the index hold its present content
  kUnchecked,   // the index could not be read for it: *err
};

// One walked file's check, the same in a run and in a dry run: its name
// first (RunNames); a file the vault lacks or holds otherwise is sent
// whatever the index says; else the index decides, and a file it does not
// record with its present content is sent.
FileCheck CheckFile(const std::string& vault_name, const TreeItem& f, RunNames* names,
                    VaultView* vault, syncIdx* idx, Status* err) {
  switch (names->Check(f.path, f.archive, err)) {
    case RunNames::Verdict::kSend: break;
    case RunNames::Verdict::kAgain: return FileCheck::kAgain;
    case RunNames::Verdict::kRefused: return FileCheck::kRefused;
  }
  if (vault->Differs(f.archive, f.etag)) return FileCheck::kSend;
  bool synced = false;
  if (Status st = idx->IsSynced(vault_name, f.archive, EntryOf(f), &synced); !st.ok()) {
    *err = st;
    return FileCheck::kUnchecked;
  }
  return synced ? FileCheck::kUpToDate : FileCheck::kSend;
}

// What one sync run shares with its tasks. Everything here outlives the
// tasks: they are joined before the run returns.
struct SyncRun {
  const SyncDirOpts& opts;
  const Config& cfg;
  syncIdx& idx;
  VaultView& vault;
  mputRecordMgr& store;
  ArchiveLocks& locks;
  LivePipelines& live;
  ThreadPool& pool;
  TokenBucket* run_limit;  // --speedlimit, shared by every file; nullptr: none
  RunNames names;      // the dispatching thread's
  bool dry;            // a dry run: the checks log nothing, the tasks send nothing

  mputParam Params(const TreeItem& f) const {
    mputParam p;
    p.Target.Vault = opts.vault;
    p.Target.Archive = f.archive;
    p.Target.FilePath = f.path;
    p.Target.Identity = f.id;
    p.Target.Walked.etag = f.etag;
    p.Target.Walked.stamp = f.stamp;
    p.Options.Threads = static_cast<int>(std::clamp<int64_t>(opts.threads, INT_MIN, INT_MAX));
    p.Options.DbInterval = 0;
    p.Options.Resume = true;
    p.Services.Cfg = &cfg;
    p.Services.RunLimit = run_limit;
    p.Services.Store = &store;
    p.Services.Locks = &locks;
    p.Services.Live = &live;
    p.Services.Pool = &pool;
    return p;
  }

  // The filter: one file's check (CheckFile), on the dispatching thread. A
  // file that cannot be checked is logged and counted as failed, so an
  // unchanged file is never handed to a task.
  std::optional<FileResult> Check(const TreeItem& f) {
    Status st;
    switch (CheckFile(opts.vault, f, &names, &vault, &idx, &st)) {
      case FileCheck::kAgain:
        return FileResult{Outcome::kSkipped, Status::OK(), "", false};
      case FileCheck::kRefused:
        if (dry) return FileResult{Outcome::kFailed, st, "", false};
        LOG_ERRORF("sync refused [%s] as [%s:%s]: %s", TermSafe(f.path), opts.vault,
                   TermSafe(f.archive), st.message());
        return FileResult{Outcome::kFailed, st, "", false};
      case FileCheck::kSend:
        return std::nullopt;
      case FileCheck::kUpToDate:
        return FileResult{Outcome::kUpToDate, Status::OK(), f.etag, false};
      case FileCheck::kUnchecked:
        break;
    }
    if (dry) return FileResult{Outcome::kFailed, st, "", false};
    LOG_ERRORF("sync check [%s] as [%s:%s]: %s", TermSafe(f.path), opts.vault, TermSafe(f.archive),
               st.message());
    LOG_ERROR("sync failed");
    return FileResult{Outcome::kFailed, st, "", false};
  }

  // One file that needs it: the upload, and the record of its success (a
  // dry run's: that it would be sent).
  FileResult Upload(const TreeItem& f, FileProgress* share) {
    if (dry) return FileResult{Outcome::kSent, Status::OK(), f.etag, false};
    mputParam p = Params(f);
    p.Services.Progress = share;
    const uploadRet r = mputWithRetry(p);
    if (!r.Err.ok()) {
      LogMputFailure(r);
      LOG_ERROR("sync failed");
      // The vault was listed before the files: a 404 is this file's own.
      return FileResult{Outcome::kFailed, r.Err, "", false,
                        r.EndsRun && r.Err.http_status() != 404};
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

// The files of a sync run, once its lock is held and its index open: the
// vault's listing, then every walked file checked and, when it needs it,
// sent; then the report and the archives with no local file. A dry run
// (--dryrun: no lock, the index read through a copy) is the same run in
// the tree run's dry mode: the new and changed files listed, the extras too.
Status SyncFiles(const SyncDirOpts& o, const Config& cfg, const PathFilter& filter,
                 DirSelection& sel, int json_fd, LockedRun<mputRecordMgr>& held, syncIdx& idx) {
  // The vault is listed before any file is sent, so that what this run
  // sends is not taken for what was there.
  VaultView vault(o, filter, sel.shard, cfg);
  if (!vault.refused().ok()) return vault.refused();
  // --speedlimit holds for the run: one bucket for every file and thread.
  const std::unique_ptr<TokenBucket> run_limit = RunLimit(o.speedlimit);
  SyncRun sync{o,           cfg,         idx,         vault,       held.store(),
               held.locks(), held.live(), held.pool(), run_limit.get(), RunNames(o.dir, SyncRule(o)),
               o.dryrun};
  DryRunList dry;
  // cfg.Threads files at once; each runs --threads block workers.
  TreeRun::Options ro = TreeRun::Of(cfg, o.nobar || o.json, &held.pool(), o.dryrun ? &dry : nullptr);
  CountAhead(o, filter, sel, &ro);
  TreeRun run(ro);
  JsonTransferLines json(json_fd);
  if (o.json) run.AddSink(&json);
  WalkHooks skipped;
  skipped.skipped_link = run.LinkHook();
  skipped.skipped_other = run.SkipHook();
  const std::unique_ptr<DirSource> walk_src = SyncWalk(o, filter, sel, std::move(skipped));
  DirSource& walk = *walk_src;
  run.Dispatch(
      walk, [&](TreeItem& f) { return sync.Check(f); },
      [&](const TreeItem& f, FileProgress* share) { return sync.Upload(f, share); });
  if (o.dryrun) {
    run.Wait();
    dry.AddFailed(static_cast<int64_t>(vault.NotUtf8().size()));
    const Status extras = HandleExtras(o, cfg, vault, dry.failures(), walk.Entries(), &dry, nullptr);
    const Status result = dry.Finish("Sync");
    return result.ok() ? extras : result;
  }
  LOG_INFO("no more file to sync");
  run.progress().progress().AddFailed(static_cast<int64_t>(vault.NotUtf8().size()));
  for (const std::string& name : vault.NotUtf8()) {
    FileEvent e;
    e.archive = name;
    e.outcome = Outcome::kFailed;
    e.error = "the archive name is not valid UTF-8";
    run.Tell(e);
  }
  // Entries the walk could not examine or hash, and listed names that are
  // not UTF-8, are failed files too.
  return run.Close([&](const RunCounts& c) {
    const int64_t fail = c.failed + c.unread + static_cast<int64_t>(vault.NotUtf8().size());
    if (!cfg.Quiet && !o.json) showSyncReport(c.sent, fail);
    Status result;
    if (fail != 0) {
      LOG_ERROR("not all files synced!");
      result = Status::Error("not all files synced!");
    }
    if (Status st = HandleExtras(o, cfg, vault, fail, walk.Entries(), nullptr, &run);
        !st.ok() && result.ok()) {
      result = st;
    }
    LogSkippedLinks(walk.LinksSkipped());
    if (o.json) (void)json.Summary(c.unread);
    return result;
  });
}

}  // namespace

Status syncDir(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  const SyncDirOpts& o = SyncDirOptions();
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  if (Status st = check_sync_params(args); !st.ok()) {
    LOG_ERROR(st);
    cmd.Usage();
    return st;
  }
  PathFilter filter;
  if (Status st = MakePathFilter(o, &filter); !st.ok()) return st;
  if (Status st = RefuseJsonDryRun(o.json, o.dryrun); !st.ok()) return st;
  // Before the index is opened, the vault listed or a file hashed: a dir
  // that is not one would look like a tree whose files were all deleted.
  if (Status st = CheckTopDir("Sync", o.dir); !st.ok()) return st;
  // A shard or a list has its own lock and index (named by its digest: the
  // list is read first).
  DirSelection sel;
  if (Status st = MakeDirSelection(o, &sel); !st.ok()) return st;
  const lockParam lp{o.vault, o.dir, o.trimpath, o.prefix, sel.LockPart()};
  // On an interrupt the sync index takes in the records of the files
  // already sent. A dry run holds nothing and reads the index through a
  // copy: nothing under ~/.ostrel is created, locked or written.
  std::mutex idx_mu;  // idx's opening against the interrupt's flush of it
  std::unique_ptr<syncIdx> idx;
  LockedRun<mputRecordMgr> held(
      lp, MputLevelDbDir(lp),
      [&] {
        std::lock_guard<std::mutex> l(idx_mu);
        if (idx) idx->Flush();
      },
      o.dryrun);
  if (Status st = held.Open("another process is also uploading files in this dir, we have to exit");
      !st.ok()) {
    return st;
  }
  {
    std::lock_guard<std::mutex> l(idx_mu);
    if (Status st = syncIdx::newSyncIdx(IndexConfig(o, lp, /*read_only=*/o.dryrun), &idx); !st.ok()) {
      LOG_ERROR("open sync index: ", st);
      return st;
    }
  }
  ScopeGuard exit_idx([&] { idx->Exit(); });  // under the lock
  return SyncFiles(o, cfg, filter, sel, json_fd, held, *idx);
}

}  // namespace ostrel
