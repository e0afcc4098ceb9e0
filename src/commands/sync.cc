#include "commands/sync.h"

#include "commands/commands.h"

namespace ostrel {

// ---- Command records and their options ----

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
    c.Long = "\nSync sync the modified files of specified dir to specified vault.\n\nThe --vault option specify the vault name.\n\nThe --dir option specify the local dir.\n\nThe options listed below are optional.\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n\t--threads       sync thread number\n    ";
    SyncDirOpts& o = SyncDirOptions();
    c.Flag.String(&o.vault, "vault", "", "the vault name");
    c.Flag.String(&o.dir, "dir", "", "the local folder");
    c.Flag.String(&o.trimpath, "trimpath", "", "the trim path");
    c.Flag.String(&o.prefix, "prefix", "", "the prefix");
    c.Flag.Int64(&o.speedlimit, "speedlimit", -1, "the limit speed");
    c.Flag.Int64(&o.threads, "threads", 5, "sync thread number");
    c.Flag.Bool(&o.followsym, "followsym", false, "follow symlink");
    c.Flag.Bool(&o.transwinsep, "transwinsep", false, "trans windows seperator");
    return c;
  }();
  return c;
}

// ---- Run operations ----

Status syncDir(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

}  // namespace ostrel
