// The options the commands that upload a local tree share (PutArchive,
// MputArchive, Sync): the vault, the tree, how archive names are made from
// its paths, the speed limit, whether links are followed and which paths
// are taken. One table of
// rows registers them for all three; each command adds its own options.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "cli/option_table.h"
#include "local/walk.h"
#include "tree/file_list.h"
#include "tree/filter.h"
#include "tree/shard.h"
#include "tree/tree_run.h"

namespace ostrel {

struct DirOpts {
  DirOpts();  // the defaults of DirOptionTable()
  std::string vault;     // --vault
  std::string dir;       // --dir
  std::string trimpath;  // --trimpath
  std::string prefix;    // --prefix
  int64_t speedlimit;    // --speedlimit
  bool transwinsep;      // --transwinsep
  bool followsym;        // --followsym
  // --exclude, --include and --exclude-from, in the order given.
  std::vector<FlagOccurrence> filters;
  std::string files_from;   // --files-from
  std::string files_from0;  // --files-from0
  std::string shard;        // --shard
};

// The rows, with MputArchive's usage texts; PutArchive and Sync give some
// texts of their own when they register them.
const OptionTable<DirOpts>& DirOptionTable();

// The filter rows (--exclude, --include, --exclude-from) of any command
// whose options hold the list `filters`, registered after the command's own
// options, and their help paragraph, appended after the command's help text.
template <typename Opts>
const OptionTable<Opts>& FilterTable() {
  static const OptionTable<Opts>& t = *new OptionTable<Opts>{
      {"exclude", &Opts::filters, "leave out the paths that match the pattern (repeatable)"},
      {"include", &Opts::filters, "take the paths that match the pattern (repeatable)"},
      {"exclude-from", &Opts::filters, "leave out the paths that match a pattern of the file"},
  };
  return t;
}
inline const OptionTable<DirOpts>& DirFilterTable() { return FilterTable<DirOpts>(); }
extern const char* const kDirFilterHelp;

// The rows of --files-from, --files-from0 and --shard (PutArchive,
// MputArchive, Sync), registered after the filter rows, and their help
// paragraph, appended last.
const OptionTable<DirOpts>& DirSelectTable();
extern const char* const kDirSelectHelp;
// Sync's paragraph on --delete under a part, appended after kDirSelectHelp.
extern const char* const kSyncPartDeleteHelp;

// Registers the options of a command that uploads a tree, in their order:
// the directory options (with the command's own usage texts for some of
// them), the command's own table, the filter rows, the selection rows.
template <typename Opts>
void RegisterDirCommandOptions(
    const OptionTable<Opts>& own, Opts& o, FlagSet& flags,
    std::initializer_list<std::pair<std::string_view, const char*>> dir_usage = {}) {
  DirOpts& dir = o;
  RegisterOptions(DirOptionTable(), dir, flags, dir_usage);
  RegisterOptions(own, o, flags);
  RegisterOptions(DirFilterTable(), dir, flags);
  RegisterOptions(DirSelectTable(), dir, flags);
}

// Which part of --dir a run takes: all of it walked, the files of a list,
// one shard of either.
struct DirSelection {
  Shard shard;
  bool listed = false;  // --files-from or --files-from0
  FileList list;
  // The lock and state part (lockParam::Part): "shard K/N" with a shard
  // (a list under a shard is that shard's), "list <digest>" for a list
  // alone, empty for the whole tree.
  std::string LockPart() const;
  // The list to hand DirSource (null: walk the tree).
  FileList* list_or_null() { return listed ? &list : nullptr; }
};

// The run's status line counts the tree ahead for its totals, as the walk
// takes it (`filter`, the shard), unless a list chooses the files (they
// count as they come).
void CountAhead(const DirOpts& o, const PathFilter& filter, const DirSelection& sel,
                TreeRun::Options* ro);

// Parses --shard and reads the list of --files-from/--files-from0 (at most
// one of them) against `o.dir`; an error (bad shard, both lists, a list
// that cannot be read or names a path outside --dir) is logged.
Status MakeDirSelection(const DirOpts& o, DirSelection* sel);
// Whether any of --files-from, --files-from0, --shard is given.
bool SelectsPart(const DirOpts& o);

// The rules of --exclude, --include and --exclude-from in the order given.
// An unreadable --exclude-from file or an empty pattern is an error naming
// it, logged here.
Status MakePathFilter(const std::vector<FlagOccurrence>& rules, PathFilter* filter);
inline Status MakePathFilter(const DirOpts& o, PathFilter* filter) {
  return MakePathFilter(o.filters, filter);
}

// The walk's hooks for `filter` (which must outlive them): its rules, each
// symbolic link skipped told to `skipped_link` and each FIFO, socket or
// device skipped to `skipped_other`, when given.
WalkHooks FilterHooks(const PathFilter& filter,
                      std::function<void(const std::string& path)> skipped_link = nullptr,
                      std::function<void(const std::string& path)> skipped_other = nullptr);

// The top of a directory run, checked before anything is locked, listed,
// sent or deleted: `dir` must be a directory that can be read, after
// following symbolic links (a link to a directory is that directory; a
// dangling link, a file or an unreadable directory is an error). Logged as
// "<command>: stat <dir>: <reason>", "<command>: <dir> is not a directory",
// "<command>: open <dir>: <reason>".
Status CheckTopDir(const char* command, const std::string& dir);

// The one rule of --threads of a directory run (files at once, and the
// block workers of a file): 1 to kMaxThreads, for the option rows of
// MputArchive, Sync and MDownloadArchive --dir.
static_assert(kMaxThreads == 999, "kThreadsRange's text names the bound");
inline constexpr IntRange kThreadsRange{1, kMaxThreads,
                                        "invalid --threads %d: must be between 1 and 999"};

// The run's line about the links it skipped: "N symbolic links skipped (not
// followed without --followsym)"; logged at info level when N > 0.
void LogSkippedLinks(int64_t n);

}  // namespace ostrel
