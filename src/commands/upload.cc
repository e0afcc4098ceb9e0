#include "commands/upload.h"

#include "commands/commands.h"

namespace ostrel {

// ---- Command records and their options ----

PutArchiveOpts& PutArchiveOptions() {
  static PutArchiveOpts& o = *new PutArchiveOpts;
  return o;
}

Command& CmdPutArchive() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = putArchive;
    c.UsageLine = "PutArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]";
    c.Short = "upload local files to specified vault";
    c.Long = "\nPutArchive upload local files to specifide vault.\n\nThe --vault specify the upload vault\n\nThe --dir specify the local folder to upload, the archivename is the absolute path name of every file by default\n\nThe --file specify only one file to upload, and must specify --archive as the archivename\n\nYou must not specify --dir and --file at the same time\n\nThe options listed below are optional when specifing --dir option and ignored when specify --file option.\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n    ";
    PutArchiveOpts& o = PutArchiveOptions();
    c.Flag.String(&o.vault, "vault", "", "the vault name");
    c.Flag.String(&o.dir, "dir", "", "the local folder");
    c.Flag.String(&o.file, "file", "", "the local file");
    c.Flag.String(&o.archive, "archive", "", "the archivename");
    c.Flag.String(&o.trimpath, "trimpath", "", "the path string to trim");
    c.Flag.String(&o.prefix, "prefix", "", "the prefix of archivename");
    c.Flag.Int64(&o.speedlimit, "speedlimit", -1, "the total limit speed");
    c.Flag.Bool(&o.transwinsep, "transwinsep", false, "trans windows path seperator");
    c.Flag.Bool(&o.followsym, "followsym", false, "follow symlink");
    return c;
  }();
  return c;
}

MputArchiveOpts& MputArchiveOptions() {
  static MputArchiveOpts& o = *new MputArchiveOpts;
  return o;
}

Command& CmdMputArchive() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = mputArchive;
    c.UsageLine = "MputArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]";
    c.Short = "sharding upload local files to specified vault";
    c.Long = "\nMputArchive upload local files to specified vault by sharding upload file.\n\nThe --vault option specify the upload vault\n\nThe --dir specify the local folder to upload, the archive name is the absolute path of every file by default\n\nThe --file specify only one file to upload, and must specify --archive as the archive name\n\nYou must not specify --dir and --file at the same time\n\nThe options listed below are optional and fit for both --dir option and --file option\n\n    --resume       resume upload,default true\n    --threads      mput thread number\n    --nobar        not show the process bar\n    --dbinterval   db write interval\n\nThe options listed below are used for resume upload when specifing --file option and ignored when specifing --dir option\n\n    --uploadid     the uploadid when resume upload file\n    --part         resume from which part\n    --etags        the etag list of already upload part, seperated by comma\n\nThe options listed below are optional when specifing --dir option and ignored when specifing --file option\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n    ";
    MputArchiveOpts& o = MputArchiveOptions();
    c.Flag.String(&o.vault, "vault", "", "the vault name");
    c.Flag.String(&o.dir, "dir", "", "the local folder");
    c.Flag.String(&o.file, "file", "", "the local file");
    c.Flag.String(&o.archive, "archive", "", "the archive name");
    c.Flag.String(&o.trimpath, "trimpath", "", "the trim path");
    c.Flag.String(&o.prefix, "prefix", "", "the prefix");
    c.Flag.Int64(&o.speedlimit, "speedlimit", -1, "the total limit speed");
    c.Flag.Bool(&o.transwinsep, "transwinsep", false, "trans windows path seperator");
    c.Flag.Bool(&o.followsym, "followsym", false, "follow symlink");
    c.Flag.String(&o.uploadid, "uploadid", "", "upload id");
    c.Flag.String(&o.etags, "etags", "", "etag list");
    c.Flag.Int64(&o.part, "part", -1, "start part");
    c.Flag.Bool(&o.resume, "resume", true, "resume upload");
    c.Flag.Bool(&o.nobar, "nobar", true, "not show the process bar");
    c.Flag.Int64(&o.threads, "threads", 5, "mput thread number");
    c.Flag.Int64(&o.dbinterval, "dbinterval", 10, "db write interval");
    return c;
  }();
  return c;
}

// ---- Run operations ----

Status putArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

Status mputArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

}  // namespace ostrel
