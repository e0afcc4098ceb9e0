#include "commands/download.h"

#include "commands/commands.h"

namespace ostrel {

// ---- Command records and their options ----

DownloadArchiveOpts& DownloadArchiveOptions() {
  static DownloadArchiveOpts& o = *new DownloadArchiveOpts;
  return o;
}

Command& CmdDownloadArchive() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = downloadArchive;
    c.UsageLine = "DownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]";
    c.Short = "download an archive within one vault";
    c.Long = "\nDownloadArchive download an archive within one vault\n\nThe --vault option specify the vault name\n\nThe --archive option specify the archive name\n\nThe --saveas option specify the local save name\n\nThe options listed below are optional\n\n    --expires       the download url expire time, default unlimit\n    --auth          authorization download url, default true\n    --showurl       show the download url rather download, default false\n    --progressbar   show the progressbar, default true\n    ";
    DownloadArchiveOpts& o = DownloadArchiveOptions();
    c.Flag.String(&o.vault, "vault", "", "the vault name");
    c.Flag.String(&o.archive, "archive", "", "the archive name");
    c.Flag.String(&o.saveas, "saveas", "", "the local save name");
    c.Flag.Int64(&o.expires, "expires", 0, "the expire time");
    c.Flag.Bool(&o.auth, "auth", true, "authorization download url");
    c.Flag.Bool(&o.showurl, "showurl", false, "show the url rather than download");
    c.Flag.Bool(&o.progressbar, "progressbar", true, "show the progressbar");
    return c;
  }();
  return c;
}

// ---- Run operations ----

Status downloadArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

}  // namespace ostrel
