#include "commands/mdownload.h"

#include "commands/commands.h"

namespace ostrel {

// ---- Command records and their options ----

MDownloadArchiveOpts& MDownloadArchiveOptions() {
  static MDownloadArchiveOpts& o = *new MDownloadArchiveOpts;
  return o;
}

Command& CmdMDownloadArchive() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = mdownloadArchive;
    c.UsageLine = "MDownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]";
    c.Short = "download an archive within one vault";
    c.Long = "\nMDownloadArchive download an archive within one vault\n\nThe --vault option specify the vault name\n\nThe --archive option specify the archive name\n\nThe --saveas option specify the local save name\n\nThe options listed below are optional\n\n    --expires       the download url expire time, default unlimit\n    --auth          authorization download url, default true\n    --threads       mput thread number\n    --dbinterval    db write interval\n    --speedlimit    limit the upload speed\n    --resume        resume download,default true\n    ";
    MDownloadArchiveOpts& o = MDownloadArchiveOptions();
    c.Flag.String(&o.vault, "vault", "", "the vault name");
    c.Flag.String(&o.archive, "archive", "", "the archive name");
    c.Flag.String(&o.saveas, "saveas", "", "the local save name");
    c.Flag.Int64(&o.expires, "expires", 0, "the expire time");
    c.Flag.Bool(&o.auth, "auth", true, "authorization download url");
    c.Flag.Int64(&o.threads, "threads", 5, "mdownload thread number");
    c.Flag.Int64(&o.dbinterval, "dbinterval", 10, "db write interval");
    c.Flag.Int64(&o.speedlimit, "speedlimit", -1, "dthe total limit speed");
    c.Flag.Bool(&o.resume, "resume", true, "resume download");
    return c;
  }();
  return c;
}

// ---- Run operations ----

Status mdownloadArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

}  // namespace ostrel
