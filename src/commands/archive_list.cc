#include "commands/archive_list.h"

#include "commands/commands.h"

namespace ostrel {

// ---- Command records and their options ----

GetArchiveListOpts& GetArchiveListOptions() {
  static GetArchiveListOpts& o = *new GetArchiveListOpts;
  return o;
}

Command& CmdGetArchiveList() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = getArchiveList;
    c.UsageLine = "GetArchiveList [--vault vaultname] [options]";
    c.Short = "get all the archives within one archive";
    c.Long = "\nGet archive list within one vault according to options.\n\nThe --vault flag specify the vault.\n\nThe options list below are optional:\n    --prefix    string, the prefix of archive name\n    --marker    string, where the list starts from\n    --limit     integer, the biggest number of items to fetch once, default 20\n    --pattern   regex expression to filter archives\n    --format   style to format the output of GetArchiveList: {vault} {key} {fsize} {mimetype} {hash} {createtime} {modifytime}\"\n    ";
    GetArchiveListOpts& o = GetArchiveListOptions();
    c.Flag.String(&o.vault, "vault", "", "the vault name");
    c.Flag.String(&o.marker, "marker", "", "the marker");
    c.Flag.String(&o.prefix, "prefix", "", "the prefix of archive name");
    c.Flag.Int64(&o.limit, "limit", 0, "the limit");
    c.Flag.String(&o.pattern, "pattern", "", "the pattern");
    c.Flag.String(&o.project_id, "project_id", "", "the project id");
    c.Flag.String(&o.format, "format", "", "style to format the output");
    return c;
  }();
  return c;
}

// ---- Run operations ----

Status getArchiveList(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

}  // namespace ostrel
