#include "commands/archive_ops.h"

#include "commands/commands.h"

namespace ostrel {

// ---- Command records and their options ----

DeleteArchiveOpts& DeleteArchiveOptions() {
  static DeleteArchiveOpts& o = *new DeleteArchiveOpts;
  return o;
}

Command& CmdDeleteArchive() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = deleteArchive;
    c.UsageLine = "DeleteArchive [--vault vaultname] [--archive archivename]";
    c.Short = "delete one archive in the specified vault";
    c.Long = "\nDeleteArchive delete one archive in the specified vault\n\nThe --vault flag specify vault name.\n\nThe --archive flag specify archivename.\n    ";
    DeleteArchiveOpts& o = DeleteArchiveOptions();
    c.Flag.String(&o.vault, "vault", "", "the vault name");
    c.Flag.String(&o.archive, "archive", "", "the archive name");
    return c;
  }();
  return c;
}

ActivateArchiveOpts& ActivateArchiveOptions() {
  static ActivateArchiveOpts& o = *new ActivateArchiveOpts;
  return o;
}

Command& CmdActivateArchive() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = activateArchive;
    c.UsageLine = "ActivateArchive [--vault vaultname] [--archive archivename]";
    c.Short = "activate an archive within one vault";
    c.Long = "\nActivateArchive activate an archive within one vault\n\nThe --vault option specify the vaultname\n\nThe --archive option specify the archivename\n    ";
    ActivateArchiveOpts& o = ActivateArchiveOptions();
    c.Flag.String(&o.vault, "vault", "", "the vault name");
    c.Flag.String(&o.archive, "archive", "", "the archive name");
    return c;
  }();
  return c;
}

// ---- Run operations ----

Status deleteArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

Status activateArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

}  // namespace ostrel
