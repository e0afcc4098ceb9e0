#include "commands/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <optional>

#include "base/syserror.h"
#include "base/term_text.h"
#include "base/thread_pool.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "commands/json_output.h"
#include "commands/locked_run.h"
#include "tree/dry_run.h"
#include "tree/run_progress.h"
#include "local/ratelimit.h"
#include "local/status_line.h"
#include "local/transfer_progress.h"
#include "local/walk.h"
#include "local/walked_file.h"
#include "tree/naming.h"
#include "tree/source.h"
#include "tree/tree_run.h"
#include "log/logext.h"
#include "state/appdir.h"
#include "state/lockfile.h"
#include "state/mput_record_mgr.h"
#include "transfer/archive_locks.h"
#include "transfer/live_pipelines.h"
#include "transfer/mput.h"
#include "transfer/put.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The options of PutArchive and MputArchive beyond the directory options:
// name, field, default, usage.
const OptionTable<PutArchiveOpts>& PutArchiveTable() {
  static const OptionTable<PutArchiveOpts>& t = *new OptionTable<PutArchiveOpts>{
      {"file", &PutArchiveOpts::file, "", "the local file"},
      {"archive", &PutArchiveOpts::archive, "", "the archivename"},
      {"nobar", &PutArchiveOpts::nobar, false, "not show the process bar and the status line"},
      {"dryrun", &PutArchiveOpts::dryrun, false, "list the files that would be uploaded, send nothing"},
      {"json", &PutArchiveOpts::json, false, "one JSON object per file and a summary"},
  };
  return t;
}

const OptionTable<MputArchiveOpts>& MputArchiveTable() {
  static const OptionTable<MputArchiveOpts>& t = *new OptionTable<MputArchiveOpts>{
      {"file", &MputArchiveOpts::file, "", "the local file"},
      {"archive", &MputArchiveOpts::archive, "", "the archive name"},
      {"uploadid", &MputArchiveOpts::uploadid, "", "upload id"},
      {"etags", &MputArchiveOpts::etags, "", "etag list"},
      {"part", &MputArchiveOpts::part, -1, "start part"},
      {"resume", &MputArchiveOpts::resume, true, "resume upload"},
      {"nobar", &MputArchiveOpts::nobar, false, "not show the process bar"},
      {"threads", &MputArchiveOpts::threads, 5, "mput thread number", kThreadsRange},
      {"dbinterval", &MputArchiveOpts::dbinterval, 10, "db write interval"},
      {"dryrun", &MputArchiveOpts::dryrun, false, "list the files that would be uploaded, send nothing"},
      {"json", &MputArchiveOpts::json, false, "one JSON object per file and a summary"},
  };
  return t;
}

}  // namespace

PutArchiveOpts::PutArchiveOpts() { SetDefaults(PutArchiveTable(), *this); }
MputArchiveOpts::MputArchiveOpts() { SetDefaults(MputArchiveTable(), *this); }

PutArchiveOpts& PutArchiveOptions() { return CommandOptions<PutArchiveOpts>(); }

Command& CmdPutArchive() {
  static Command& c = MakeCommand(
      putArchive,
      {"PutArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]",
       "upload local files to specified vault",
       std::string("\nPutArchive upload local files to specifide vault.\n\nThe --vault specify the upload vault\n\nThe --dir specify the local folder to upload, the archivename is the absolute path name of every file by default\n\nThe --file specify only one file to upload, and must specify --archive as the archivename\n\nYou must not specify --dir and --file at the same time\n\nThe options listed below are optional when specifing --dir option and ignored when specify --file option.\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n    "
             "\nThe options listed below are optional and fit for both --dir option and --file option\n\n    --nobar         not show the process bar and the status line\n    --dryrun        list the files that would be uploaded, send nothing\n    --json          one JSON object per file as it ends and a closing summary (JSON Lines)\n    ") + kDirFilterHelp + kDirSelectHelp},
      [](FlagSet& flags) {
        RegisterDirCommandOptions(PutArchiveTable(), PutArchiveOptions(), flags,
                                  {{"trimpath", "the path string to trim"},
                                   {"prefix", "the prefix of archivename"}});
      });
  return c;
}

MputArchiveOpts& MputArchiveOptions() { return CommandOptions<MputArchiveOpts>(); }

Command& CmdMputArchive() {
  static Command& c = MakeCommand(
      mputArchive,
      {"MputArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]",
       "sharding upload local files to specified vault",
       std::string("\nMputArchive upload local files to specified vault by sharding upload file.\n\nThe --vault option specify the upload vault\n\nThe --dir specify the local folder to upload, the archive name is the absolute path of every file by default\n\nThe --file specify only one file to upload, and must specify --archive as the archive name\n\nYou must not specify --dir and --file at the same time\n\nThe options listed below are optional and fit for both --dir option and --file option\n\n    --resume       resume upload,default true\n    --threads      mput thread number\n    --nobar        not show the process bar\n    --dbinterval   db write interval\n\nThe options listed below are used for resume upload when specifing --file option and ignored when specifing --dir option\n\n    --uploadid     the uploadid when resume upload file\n    --part         resume from which part\n    --etags        the etag list of already upload part, seperated by comma\n\nThe options listed below are optional when specifing --dir option and ignored when specifing --file option\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n    "
             "\nThe options listed below are optional and fit for both --dir option and --file option\n\n    --dryrun        list the files that would be uploaded, send nothing\n    --json          one JSON object per file as it ends and a closing summary (JSON Lines)\n    ") + kDirFilterHelp + kDirSelectHelp},
      [](FlagSet& flags) {
        RegisterDirCommandOptions(MputArchiveTable(), MputArchiveOptions(), flags);
      });
  return c;
}

// ---- Run operations ----

namespace {

// A single PUT keeps nothing of a cut upload.
constexpr const char* kPutInterrupted =
    "an upload cut short is not stored; run the same command again to upload it";

// The checks both commands share, in their order.
Status CheckCommon(const std::vector<std::string>& args, const std::string& vault,
                   const std::string& dir, const std::string& file, const std::string& archive) {
  if (!args.empty()) return UnknownOptions(args);
  if (vault.empty()) return Status::Error("must specify vault name");
  if (dir.empty() && file.empty()) return Status::Error("must specify dir or file");
  if (!dir.empty() && !file.empty()) {
    return Status::Error("must not specify dir and file at the same time");
  }
  if (!file.empty() && archive.empty()) {
    return Status::Error("must specify file and archive at the same time");
  }
  return Status::OK();
}

// A failed check: its text at error level, then the usage.
Status FailCheck(Command& cmd, Status st) {
  LOG_ERROR(st.message());
  cmd.Usage();
  return st;
}

// Go's filepath.Dir: the path without its last element, cleaned; "." when it
// has none.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::vector<std::string> SplitEtags(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The texts of one command's directory run.
struct DirTexts {
  const char* command;  // "PutArchive" / "MputArchive"
  const char* success;  // "Put archive [%s:%s] success"
  const char* failure;  // "Put local file [%s] faile, reason: [%s], sessionid: [%s]"
  bool log_return;      // PutArchive logs "return" at debug level at the end
};

// The transfer of one file of a directory run (only the file the walk saw,
// item.id), counting into its share.
using SendFile = std::function<uploadRet(const TreeItem& item, FileProgress* progress)>;

// What the uploads decide of a walked file before anything is sent for it,
// the same in a run and in a dry run: a name the service cannot store, a
// name another file has already; the same file again. Nullopt: send it.
std::optional<FileResult> NameDecision(RunNames& names, const TreeItem& f) {
  Status why;
  switch (names.Check(f.path, f.archive, &why)) {
    case RunNames::Verdict::kSend: return std::nullopt;
    case RunNames::Verdict::kAgain: return FileResult{Outcome::kSkipped, Status::OK(), "", false};
    case RunNames::Verdict::kRefused: break;
  }
  return FileResult{Outcome::kFailed, why, "", false};
}

NameRule UploadRule(const DirOpts& o) {
  return NameRule{o.trimpath, o.prefix, o.transwinsep, /*upload_cuts=*/true};
}

// What a dry run asks of a file beyond the upload's own checks (null: nothing).
using DryCheck = std::function<Status(const std::string& path, int64_t size)>;

// The dry run's task of both commands: the checks the upload makes before it
// sends anything (the file opens, its size), and `extra`.
FileResult DryUpload(const TreeItem& f, const DryCheck& extra) {
  int64_t size = 0;
  Status st = CheckUploadFile(f.path, &size);
  if (st.ok() && extra) st = extra(f.path, size);
  if (!st.ok()) return FileResult{Outcome::kFailed, st, "", false};
  FileResult r;
  r.size = size;
  return r;
}

// The dry run of --file: the one file, as `archive`, through the tree run's
// dry mode.
Status DryOneFile(const char* command, const std::string& file, const std::string& archive,
                  const DryCheck& extra) {
  DryRunList list;
  TreeRun::Options ro;
  ro.dry = &list;  // one file: the rest of the options do not apply
  TreeRun run(ro);
  TreeItem item;
  item.path = file;
  item.archive = archive;
  OneItemSource one(std::move(item));
  run.Dispatch(one, nullptr,
               [&](const TreeItem& f, FileProgress*) { return DryUpload(f, extra); });
  run.Wait();
  return list.Finish(command);
}

// The directory run of both commands on the tree run (tree/tree_run.h): the
// walk, one task per file with at most cfg.Threads at once, one line per file
// as its result arrives. The status line (when drawn) ends with the run, and
// the closing summary is its last line. Fails when a file failed or an entry
// could not be walked (each already logged). With `json`, its lines too.
// With `dry`, the same run in its dry mode: each file's decision listed, its
// task DryUpload with `extra`.
Status RunDirectory(const Config& cfg, const DirOpts& o, const PathFilter& filter,
                    DirSelection& sel, bool nobar, const DirTexts& texts, ThreadPool* pool,
                    JsonTransferLines* json, const SendFile& send, DryRunList* dry,
                    const DryCheck& extra) {
  TreeRun::Options ro = TreeRun::Of(cfg, nobar || json != nullptr, pool, dry);
  CountAhead(o, filter, sel, &ro);
  // Nothing is asked of the service before the files: the first one meets
  // refused credentials or a missing vault alone.
  ro.first_alone = true;
  TreeRun run(ro);
  if (json != nullptr) run.AddSink(json);
  WalkHooks skipped;
  skipped.skipped_link = run.LinkHook();
  skipped.skipped_other = run.SkipHook();
  std::function<void()> walk_end;
  if (dry == nullptr) walk_end = [] { LOG_DEBUG("close channel"); };  // the walk has ended
  DirSource walk(o.dir, o.followsym, UploadRule(o), /*hash=*/false, filter, sel.shard,
                 sel.list_or_null(), std::move(skipped), std::move(walk_end));
  RunNames names(o.dir, UploadRule(o));
  std::atomic<bool> stored_one{false};
  run.Dispatch(
      walk,
      [&](TreeItem& f) -> std::optional<FileResult> {
        std::optional<FileResult> settled = NameDecision(names, f);
        if (settled && settled->outcome == Outcome::kFailed && dry == nullptr) {
          LOG_ERRORF(texts.failure, TermSafe(f.path), settled->err.message(), "");
        }
        return settled;
      },
      [&](const TreeItem& f, FileProgress* share) {
    if (dry != nullptr) return DryUpload(f, extra);
    const uploadRet r = send(f, share);
    FileResult res;
    res.etag = r.Etag;
    if (r.Err.ok()) {
      stored_one = true;
      LOG_INFOF(texts.success, r.Vault, TermSafe(r.Archive));
    } else {
      LOG_ERRORF(texts.failure, TermSafe(r.FilePath), r.Err.message(), r.SessionId);
      res.outcome = Outcome::kFailed;
      res.err = r.Err;
      // Once a file is stored the vault exists: a 404 is that file's own.
      res.ends_run = r.EndsRun && (r.Err.http_status() != 404 || !stored_one.load());
    }
    return res;
  });
  run.Wait();
  if (dry != nullptr) return dry->Finish(texts.command);
  LOG_DEBUG("task finished");
  return run.Close([&](const RunCounts& c) {
    if (texts.log_return) LOG_DEBUG("return");
    LogSkippedLinks(walk.LinksSkipped());
    if (json != nullptr) (void)json->Summary(c.unread);
    if (c.failed == 0 && c.unread == 0) return Status::OK();
    Status err = Status::Error(Sprintf("%s: %d of %d files failed, %d entries could not be walked%s",
                                       texts.command, c.failed, c.sent + c.failed, c.unread,
                                       run.ended() ? "; the run stopped there: the service would "
                                                     "refuse every other file the same way"
                                                   : ""));
    LOG_ERROR(err.message());
    return err;
  });
}

// A dry run of MputArchive: a given ETag list (only used without --resume)
// must fit the file as well.
DryCheck EtagsFit(const MputArchiveOpts& o) {
  const int64_t given = static_cast<int64_t>(SplitEtags(o.etags).size());
  return [&o, given](const std::string& path, int64_t size) {
    if (o.resume || given == 0 || given == BlockCount(size, BLKSIZE)) return Status::OK();
    return Status::Error(Sprintf("the ETag list holds %d entries but %s has %d blocks of %d bytes",
                                 given, path, BlockCount(size, BLKSIZE), BLKSIZE));
  };
}

// How MputArchive sends each file: the same for every file of the run.
MputOptions MputOptionsOf(const MputArchiveOpts& o) {
  MputOptions m;
  m.Threads = static_cast<int>(o.threads);
  m.DbInterval = static_cast<int>(std::clamp<int64_t>(o.dbinterval, INT32_MIN, INT32_MAX));
  m.Resume = o.resume;
  m.UploadId = o.uploadid;
  m.Etags = SplitEtags(o.etags);
  return m;
}

// MputArchive --file: the one upload, with a status line of its own on a
// terminal.
Status MputOneFile(const MputArchiveOpts& o, const Config& cfg, const mputParam& base,
                   int json_fd) {
  mputParam p = base;
  p.Target.Archive = o.archive;
  p.Target.FilePath = o.file;
  const bool show = WantStatusLine(o.nobar || cfg.Quiet || o.json);
  struct stat sb;
  const int64_t size = show && stat(o.file.c_str(), &sb) == 0 ? sb.st_size : 0;
  return RunOneFile(json_fd, o.file, o.archive, [&](std::string* etag) {
    RunProgress run(show, /*files=*/false, size);
    FileProgress share_of_run(&run.progress());
    if (run.showing()) p.Services.Progress = &share_of_run;
    const uploadRet r = mputWithRetry(p);
    if (!r.Err.ok()) LogMputFailure(r);
    share_of_run.End(r.Err.ok(), size);
    run.Finish();
    if (r.Err.ok()) LOG_INFOF("Mput archive [%s:%s] success", o.vault, TermSafe(o.archive));
    *etag = r.Etag;
    return r.Err;
  });
}

}  // namespace

// A part of a tree is a choice among the files of --dir.
Status CheckPart(const DirOpts& o) {
  if (o.dir.empty() && SelectsPart(o)) {
    return Status::Error("--files-from, --files-from0 and --shard choose files of --dir: give --dir");
  }
  return Status::OK();
}

Status check_putarchive_params(const std::vector<std::string>& args) {
  const PutArchiveOpts& o = PutArchiveOptions();
  if (Status st = CheckCommon(args, o.vault, o.dir, o.file, o.archive); !st.ok()) return st;
  return CheckPart(o);
}

Status check_mputarchive_params(const std::vector<std::string>& args) {
  const MputArchiveOpts& o = MputArchiveOptions();
  if (Status st = CheckCommon(args, o.vault, o.dir, o.file, o.archive); !st.ok()) return st;
  if (Status st = CheckPart(o); !st.ok()) return st;
  if (o.part != -1 && (o.uploadid.empty() || o.etags.empty())) {
    return Status::Error("part, uploadid and etags must be indicated at the sametime");
  }
  return CheckRanges(MputArchiveTable(), o, &CmdMputArchive().Flag);
}

Status putArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  if (Status st = check_putarchive_params(args); !st.ok()) return FailCheck(cmd, st);
  const PutArchiveOpts& o = PutArchiveOptions();
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  if (Status st = RefuseJsonDryRun(o.json, o.dryrun); !st.ok()) return st;
  PathFilter filter;
  if (Status st = MakePathFilter(o, &filter); !st.ok()) return st;
  if (o.dryrun && o.dir.empty()) {
    return DryOneFile("PutArchive", o.file, o.transwinsep ? TransWinSep(o.archive) : o.archive,
                      nullptr);
  }
  // --speedlimit holds for the run: one bucket for every file and thread.
  const std::unique_ptr<TokenBucket> run_limit = RunLimit(o.speedlimit);
  putParam base;
  base.Vault = o.vault;
  base.RunLimit = run_limit.get();
  base.Cfg = &cfg;

  if (o.dir.empty()) {
    putParam p = base;
    p.Archive = o.transwinsep ? TransWinSep(o.archive) : o.archive;
    p.FilePath = o.file;
    p.ShowProcessBar = !o.nobar && !cfg.Quiet && !o.json;
    // An interrupt must not leave the archive lock behind, or no later run
    // could upload this archive.
    LockedRun<NoResumeStore> held(std::nullopt, "", {}, false, kPutInterrupted);
    p.Locks = &held.locks();
    return RunOneFile(json_fd, p.FilePath, p.Archive, [&p](std::string* etag) {
      const uploadRet r = putWithRetry(p);
      if (!r.Err.ok()) LogPutFailure(r);
      *etag = r.Etag;
      return r.Err;
    });
  }

  if (Status st = CheckTopDir("PutArchive", o.dir); !st.ok()) return st;
  DirSelection sel;
  if (Status st = MakeDirSelection(o, &sel); !st.ok()) return st;
  const lockParam lp{o.vault, o.dir, o.trimpath, o.prefix, sel.LockPart()};
  LockedRun<NoResumeStore> held(lp, "", {}, o.dryrun, kPutInterrupted);
  if (Status st = held.Open("another process is uploading this dir, we have to exit"); !st.ok()) {
    return st;
  }
  base.Locks = &held.locks();

  const DirTexts texts{"PutArchive", "Put archive [%s:%s] success",
                       "Put local file [%s] faile, reason: [%s], sessionid: [%s]", true};
  JsonTransferLines json(json_fd);
  DryRunList dry;
  return RunDirectory(cfg, o, filter, sel, o.nobar, texts, &held.pool(), o.json ? &json : nullptr,
                      [&](const TreeItem& f, FileProgress* progress) {
                        putParam p = base;
                        p.Archive = f.archive;
                        p.FilePath = f.path;
                        p.Identity = f.id;
                        p.Progress = progress;
                        return putWithRetry(p);
                      },
                      o.dryrun ? &dry : nullptr, nullptr);
}

Status mputArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  if (Status st = check_mputarchive_params(args); !st.ok()) return FailCheck(cmd, st);
  const MputArchiveOpts& o = MputArchiveOptions();
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  if (Status st = RefuseJsonDryRun(o.json, o.dryrun); !st.ok()) return st;
  PathFilter filter;
  if (Status st = MakePathFilter(o, &filter); !st.ok()) return st;
  if (o.dryrun && o.dir.empty()) return DryOneFile("MputArchive", o.file, o.archive, EtagsFit(o));
  // --speedlimit holds for the run: one bucket for every file and thread.
  const std::unique_ptr<TokenBucket> run_limit = RunLimit(o.speedlimit);

  // The list is read, and the top checked, before the lock is taken: the
  // lock of a list is named by its digest.
  DirSelection sel;
  if (!o.dir.empty()) {
    if (Status st = CheckTopDir("MputArchive", o.dir); !st.ok()) return st;
    if (Status st = MakeDirSelection(o, &sel); !st.ok()) return st;
  }
  const lockParam lp{o.vault, o.dir.empty() ? DirOf(o.file) : o.dir, o.trimpath, o.prefix,
                     sel.LockPart()};
  // The lock, the archive locks, the live pipelines, the resume store and the
  // block workers, with the interrupt watcher that saves them.
  LockedRun<mputRecordMgr> held(lp, MputLevelDbDir(lp), {}, o.dryrun);
  if (Status st = held.Open("another process is also uploading files in this dir, we have to exit");
      !st.ok()) {
    return st;
  }

  MputServices services;
  services.Cfg = &cfg;
  services.RunLimit = run_limit.get();
  services.Store = &held.store();
  services.Locks = &held.locks();
  services.Live = &held.live();
  services.Pool = &held.pool();
  const mputParam base{MputTarget{o.vault, "", "", {}, {}}, MputOptionsOf(o), services};
  if (o.dir.empty()) return MputOneFile(o, cfg, base, json_fd);

  const DirTexts texts{"MputArchive", "Mput archive [%s:%s] success",
                       "Mput local file [%s] faile, reason: [%s], sessionid: [%s]", false};
  JsonTransferLines json(json_fd);
  DryRunList dry;
  return RunDirectory(cfg, o, filter, sel, o.nobar, texts, &held.pool(), o.json ? &json : nullptr,
                      [&](const TreeItem& f, FileProgress* progress) {
                        mputParam p = base;
                        p.Target.Archive = f.archive;
                        p.Target.FilePath = f.path;
                        p.Target.Identity = f.id;
                        p.Services.Progress = progress;
                        return mputWithRetry(p);
                      },
                      o.dryrun ? &dry : nullptr, EtagsFit(o));
}

}  // namespace ostrel
