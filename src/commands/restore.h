// The restore of a tree: MDownloadArchive --dir. Every archive of a vault
// whose name starts with --prefix (and matches --pattern) is downloaded to
// the target directory under its name less the prefix, on the tree run
// (tree/tree_run.h) with the listing as its source.
#pragma once

#include "base/status.h"
#include "cli/command.h"
#include "commands/mdownload.h"
#include "config/config.h"

namespace ostrel {

// The run of MDownloadArchive with --dir (its options already parsed and
// free of positional arguments). Logs every failure; a failed file fails
// the run.
// `json_fd`: where --json writes its lines (-1: no --json).
Status restoreTree(Command& cmd, const MDownloadArchiveOpts& o, const Config& cfg, int json_fd);

}  // namespace ostrel
