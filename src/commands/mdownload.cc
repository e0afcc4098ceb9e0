#include "commands/mdownload.h"

#include "commands/dir_options.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/syserror.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "commands/json_output.h"
#include "commands/locked_run.h"
#include "commands/restore.h"
#include "tree/run_progress.h"
#include "local/ratelimit.h"
#include "local/status_line.h"
#include "local/transfer_progress.h"
#include "log/logext.h"
#include "state/appdir.h"
#include "state/lockfile.h"
#include "state/mdownload_record_mgr.h"
#include "transfer/archive_locks.h"
#include "transfer/mdownload.h"
#include "transfer/live_pipelines.h"
#include "transfer/stored_hash.h"

namespace {

// Fails when `size` bytes cannot be stored at `saveas`: the free space of its
// file system plus what an existing file there already holds (blocks are
// written in place), and the block count (transfer/mdownload.h).
ostrel::Status CheckRoomFor(const std::string& saveas, int64_t size) {
  std::string dir = ".";
  if (auto slash = saveas.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : saveas.substr(0, slash);
  struct statvfs vfs;
  // A missing directory is reported by the open.
  const bool known = statvfs(dir.c_str(), &vfs) == 0;
  struct stat st;
  const int64_t held = stat(saveas.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  return ostrel::CheckArchiveRoom(size, known ? &vfs : nullptr, held, dir);
}

}  // namespace

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The options of MDownloadArchive: name, field, default, usage.
const OptionTable<MDownloadArchiveOpts>& MDownloadArchiveTable() {
  static const OptionTable<MDownloadArchiveOpts>& t = *new OptionTable<MDownloadArchiveOpts>{
      {"vault", &MDownloadArchiveOpts::vault, "", "the vault name"},
      {"archive", &MDownloadArchiveOpts::archive, "", "the archive name"},
      {"saveas", &MDownloadArchiveOpts::saveas, "", "the local save name"},
      {"expires", &MDownloadArchiveOpts::expires, 0, "the expire time",
       {0, INT64_MAX, "mdownload expire time must not be less than 0"}},
      {"auth", &MDownloadArchiveOpts::auth, true, "authorization download url"},
      {"threads", &MDownloadArchiveOpts::threads, 5, "mdownload thread number",
       {1, INT64_MAX, "mdownload thread number must be at least 1, --threads is %d"}},
      {"dbinterval", &MDownloadArchiveOpts::dbinterval, 10, "db write interval"},
      {"speedlimit", &MDownloadArchiveOpts::speedlimit, -1, "dthe total limit speed"},
      {"resume", &MDownloadArchiveOpts::resume, true, "resume download"},
      {"nobar", &MDownloadArchiveOpts::nobar, false, "not show the status line"},
      {"dir", &MDownloadArchiveOpts::dir, "", "restore every archive under --prefix into this directory"},
      {"prefix", &MDownloadArchiveOpts::prefix, "", "with --dir: the prefix of the archive names to restore"},
      {"pattern", &MDownloadArchiveOpts::pattern, "", "with --dir: restore only names matching this regular expression"},
      {"dryrun", &MDownloadArchiveOpts::dryrun, false, "with --dir: list what would be downloaded, fetch nothing"},
      {"json", &MDownloadArchiveOpts::json, false, "one JSON object per file and a summary"},
  };
  return t;
}

// Registered after the filter rows.
const OptionTable<MDownloadArchiveOpts>& RestoreShardTable() {
  static const OptionTable<MDownloadArchiveOpts>& t = *new OptionTable<MDownloadArchiveOpts>{
      {"shard", &MDownloadArchiveOpts::shard, "", "with --dir: restore only shard K of N of the files, as K/N"},
      {"files-from", &MDownloadArchiveOpts::files_from, "", "with --dir: restore only the paths of this list, one a line"},
      {"files-from0", &MDownloadArchiveOpts::files_from0, "", "with --dir: restore only the paths of this NUL-separated list"},
  };
  return t;
}

const char* const kRestoreShardHelp =
    "\nWith --dir the options below restore a part of the tree, so that several runs share it\n\n"
    "    --shard         restore only the files of shard K of N, given as K/N (K from 0 to N-1)\n"
    "    --files-from    restore only the paths of this list below --dir, one a line; - reads "
    "standard input\n"
    "    --files-from0   the same with paths separated by NUL\n\n"
    "A file is in shard K of N when the first 8 bytes of the SHA-1 of its path below --dir, as a "
    "big-endian number, leave K modulo N, as the uploads and Sync count shards: N runs with 0/N "
    "to N-1/N restore every file once, and each shard has its own lock and state, so they run "
    "at once. A listed path is relative to --dir or absolute below it (a list that names one "
    "elsewhere is refused), and a listed path with no archive fails\n    ";

}  // namespace

MDownloadArchiveOpts::MDownloadArchiveOpts() {
  SetDefaults(MDownloadArchiveTable(), *this);
  SetDefaults(FilterTable<MDownloadArchiveOpts>(), *this);
  SetDefaults(RestoreShardTable(), *this);
}

MDownloadArchiveOpts& MDownloadArchiveOptions() { return CommandOptions<MDownloadArchiveOpts>(); }

Command& CmdMDownloadArchive() {
  static Command& c = MakeCommand(
      mdownloadArchive,
      {"MDownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]",
       "download an archive within one vault",
       std::string("\nMDownloadArchive download an archive within one vault\n\nThe --vault option specify the vault name\n\nThe --archive option specify the archive name\n\nThe --saveas option specify the local save name\n\nThe options listed below are optional\n\n    --expires       the download url expire time, default unlimit\n    --auth          authorization download url, default true\n    --threads       mput thread number\n    --dbinterval    db write interval\n    --speedlimit    limit the upload speed\n    --resume        resume download,default true\n    "
             "--nobar         not show the status line\n    "
             "\nWith --dir the command restores a tree: every archive whose name begins with --prefix\n"
             "(and matches the regular expression --pattern) is downloaded to --dir joined with the\n"
             "name after the prefix, any leading \"/\" removed, so a tree sent by MputArchive with the\n"
             "trim path T/ and the prefix b/ comes back with --dir R --prefix b/, and names that are\n"
             "absolute paths come back below --dir as they were. --archive and --saveas are not used.\n"
             "Names that are empty after the prefix, hold a NUL, a \".\" or \"..\" component, or would\n"
             "reach outside --dir (through a link in it too) are refused. Each file is verified\n"
             "against its listed hash and written under a temporary name, then renamed; a file\n"
             "already there with the same size and ETag is left as it is (up to date); a different\n"
             "one is replaced. Files are fetched at once up to the configuration's threads, each in\n"
             "--threads blocks; --resume continues an interrupted run.\n\n"
             "    --dir           the directory to restore into\n"
             "    --prefix        the prefix of the archive names to restore\n"
             "    --pattern       restore only the names matching this regular expression\n"
             "    --dryrun        list what would be downloaded, fetch nothing\n    "
             "--json          one JSON object per file as it ends and a closing summary (JSON Lines)\n    ") + kDirFilterHelp + kRestoreShardHelp},
      [](FlagSet& flags) {
        RegisterOptions(MDownloadArchiveTable(), MDownloadArchiveOptions(), flags);
        RegisterOptions(FilterTable<MDownloadArchiveOpts>(), MDownloadArchiveOptions(), flags);
        RegisterOptions(RestoreShardTable(), MDownloadArchiveOptions(), flags);
      });
  return c;
}

// ---- Run operations ----

namespace {

// The parameters of the download of --archive into --saveas.
mdownloadParam ParamsOf(const MDownloadArchiveOpts& o, const Config& cfg) {
  mdownloadParam p;
  p.Vault = o.vault;
  p.Archive = o.archive;
  p.Saveas = o.saveas;
  p.Expires = o.expires;
  p.Auth = o.auth;
  p.Threads = o.threads;
  p.DbInterval = o.dbinterval;
  p.Resume = o.resume;
  p.Cfg = &cfg;
  return p;
}

// The archive's size, probed from the service, when it fits where it is
// saved. A size that cannot fit is refused before a block list of its size
// is made (a broken or hostile reply of 2^63 bytes would otherwise exhaust
// memory).
Status ProbeSize(const mdownloadParam& p, int64_t* size) {
  if (Status st = fetchArchiveSize(p.Vault, p.Archive, p.Expires, p.Auth, *p.Cfg, size);
      !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  if (Status st = CheckRoomFor(p.Saveas, *size); !st.ok()) {
    LOG_ERROR("MDownloadArchive: ", st.message());
    return st;
  }
  return Status::OK();
}

// The task's result as the command reports it; *got_etag: the ETag of what
// arrived, once it stands.
Status Reported(const FetchOutcome& r, const DownloadCheck& check, const std::string& saveas,
                std::string* got_etag) {
  switch (r.stage) {
    case FetchOutcome::Stage::kFetched:
      *got_etag = r.etag;
      return r.recorded;
    case FetchOutcome::Stage::kUnhashable:
      LOG_ERROR("MDownloadArchive: ", r.err.message());
      return r.err;
    case FetchOutcome::Stage::kMismatch:
      return check.Failure(r.etag, saveas);
    case FetchOutcome::Stage::kFetchFailed:
    case FetchOutcome::Stage::kSizeDiffers:
      break;
  }
  return r.err;
}

// The download of one archive into --saveas; *got_etag: the ETag of what
// arrived, once it stands.
Status mdownloadOne(const MDownloadArchiveOpts& o, const Config& cfg, std::string* got_etag) {
  mdownloadParam p = ParamsOf(o, cfg);
  // --speedlimit holds for the run: one bucket shared by every worker.
  const std::unique_ptr<TokenBucket> run_limit = RunLimit(o.speedlimit);
  p.RunLimit = run_limit.get();

  // An interrupt saves the progress of every block written so far, closes
  // the record store, removes the archive lock and ends the process; the
  // lock goes after the store's writes.
  LockedRun<MDownloadRecordMgr> held(std::nullopt, MdownloadLevelDbDir(p.Vault, p.Archive));
  p.Live = &held.live();
  if (Status st = held.locks().Lock(p.Vault, p.Archive); !st.ok()) {
    return LockFailure(st, "another process is also uploading files in this dir, we have to exit");
  }
  if (Status st = held.Open(""); !st.ok()) return st;
  MDownloadRecordMgr& mrmgr = held.store();

  // What arrives must be the archive the service stores: each worker hashes
  // the block it writes, blocks an earlier run saved are hashed from the
  // file, and the ETag composed from those digests is compared with the
  // listed hash. The listing runs beside the blocks; it waits for the probe,
  // so that a service that cannot even tell the size is asked nothing more.
  int64_t archiveSize = 0;
  if (Status st = ProbeSize(p, &archiveSize); !st.ok()) return st;
  const DownloadCheck check("MDownloadArchive", cfg, p.Vault, p.Archive);
  // The status line on a terminal: one transfer of archiveSize bytes.
  RunProgress run(WantStatusLine(o.nobar || cfg.Quiet || o.json), /*files=*/false, archiveSize);
  FileProgress share_of_run(&run.progress());
  if (run.showing()) p.Progress = &share_of_run;
  const FetchOutcome r = FetchVerified(mrmgr, p, archiveSize, check);
  if (r.stage == FetchOutcome::Stage::kFetched) share_of_run.End(true, archiveSize);
  return Reported(r, check, p.Saveas, got_etag);
}

// The flags of a download of one archive (no --dir); a failure is logged.
Status CheckOneArchiveFlags(const MDownloadArchiveOpts& o) {
  const auto refused = [](std::string text) {
    Status err = Status::Error(std::move(text));
    LOG_ERROR(err.message());
    return err;
  };
  if (!o.prefix.empty() || !o.pattern.empty() || o.dryrun) {
    return refused("--prefix, --pattern and --dryrun are used only with --dir");
  }
  if (o.vault.empty() || o.archive.empty() || o.saveas.empty()) {
    return refused(
        "mdownload archive must indicate vault, archive and local save name at the same time");
  }
  if (Status st = CheckRanges(MDownloadArchiveTable(), o); !st.ok()) return refused(st.message());
  return Status::OK();
}

}  // namespace

Status mdownloadArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  const MDownloadArchiveOpts& o = MDownloadArchiveOptions();
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  if (!args.empty()) {
    cmd.Usage();
    return Status::Error("unexpected arguments after the options");
  }
  if (!o.dir.empty()) return restoreTree(cmd, o, cfg, json_fd);
  if (!o.shard.empty() || !o.files_from.empty() || !o.files_from0.empty()) {
    const Status st = Status::Error(
        "--shard, --files-from and --files-from0 choose files of a restore: give --dir");
    LOG_ERROR(st.message());
    return st;
  }
  if (Status st = CheckOneArchiveFlags(o); !st.ok()) return st;

  return RunOneFile(json_fd, o.saveas, o.archive,
                    [&](std::string* etag) { return mdownloadOne(o, cfg, etag); });
}

}  // namespace ostrel
