/*
 * Holds what the commands that upload a local tree share: option rows and help texts, and the
 * steps that turn parsed options into a run's inputs. DirOpts takes its defaults from the tables;
 * its rules then become a PathFilter, and its list and shard options a DirSelection. The filter
 * and the shard also go into the hooks that count the tree ahead. The steps that can fail log
 * their own error and return it, so a caller has only to pass it on.
 */
#include "commands/dir_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/goformat.h"
#include "base/syserror.h"
#include "log/logext.h"
#include "tree/tree_run.h"

namespace ostrel {

const OptionTable<DirOpts>& DirOptionTable() {
  static const OptionTable<DirOpts>& t = *new OptionTable<DirOpts>{
      {"vault", &DirOpts::vault, "", "the vault name"},
      {"dir", &DirOpts::dir, "", "the local folder"},
      {"trimpath", &DirOpts::trimpath, "", "the trim path"},
      {"prefix", &DirOpts::prefix, "", "the prefix"},
      {"speedlimit", &DirOpts::speedlimit, -1, "the total limit speed"},
      {"transwinsep", &DirOpts::transwinsep, false, "trans windows path seperator"},
      {"followsym", &DirOpts::followsym, false, "follow symlink"},
  };
  return t;
}

const char* const kDirFilterHelp =
    "\nThe options listed below choose the files of --dir; each may be given many times, the "
    "first rule that matches a path decides, and a path no rule matches is taken\n\n"
    "    --exclude       leave out the paths that match the pattern\n"
    "    --include       take the paths that match the pattern\n"
    "    --exclude-from  leave out the paths that match a pattern of the file, one a line, # for "
    "comments\n\n"
    "A pattern is matched against the path below --dir: * matches within one name, ** across "
    "names, ? one character, [...] one of a set; a pattern matches at any depth unless it begins "
    "with /, which anchors it at --dir; a pattern ending in / matches directories only, and an "
    "excluded directory is not entered. Example: --exclude '*.tmp' --exclude node_modules/\n    ";

// All three default to empty, which SelectsPart reads as a run over the whole tree.
const OptionTable<DirOpts>& DirSelectTable() {
  static const OptionTable<DirOpts>& t = *new OptionTable<DirOpts>{
      {"files-from", &DirOpts::files_from, "", "take the files of this list below --dir, one a line (- for standard input)"},
      {"files-from0", &DirOpts::files_from0, "", "take the files of this NUL-separated list below --dir"},
      {"shard", &DirOpts::shard, "", "take only shard K of N of the files, as K/N"},
  };
  return t;
}

// The shard rule in this text is a contract between hosts: runs that split by different rules
// could take a file twice or miss it. For example, a path whose number is 10 leaves 2 modulo 4, so
// the run with 2/4 takes it.
const char* const kDirSelectHelp =
    "\nThe options listed below take a part of --dir, so that several runs, on one machine or "
    "many, share a tree\n\n"
    "    --files-from    take the files of this list instead of walking --dir, one path a line; "
    "- reads standard input\n"
    "    --files-from0   the same with paths separated by NUL (find -print0), for names that hold "
    "newlines\n"
    "    --shard         take only the files of shard K of N, given as K/N (K from 0 to N-1)\n\n"
    "A listed path is relative to --dir or absolute below it; the run refuses a list that names "
    "a path elsewhere or with a .. component, and a listed file that is missing or leads outside "
    "--dir through a link fails. The filters apply to listed paths too. A file is in shard K of N "
    "when the first 8 bytes of the SHA-1 of its path below --dir, as a big-endian number, leave K "
    "modulo N: the same on every host and in every run, so N runs with 0/N to N-1/N take every "
    "file once. Each shard has its own lock and state, and so has each list without --shard: "
    "runs on other shards or other lists run at once\n    ";

const char* const kSyncPartDeleteHelp =
    "\nUnder --shard, --delete deletes only the archives of its own shard (each name mapped back "
    "to its path below --dir); with --files-from or --files-from0 it is refused, since a list is "
    "not the whole dir\n    ";

// Looks at the raw option text, so it can be asked before MakeDirSelection and says yes even for a
// shard that will not parse.
bool SelectsPart(const DirOpts& o) {
  return !o.files_from.empty() || !o.files_from0.empty() || !o.shard.empty();
}

// Meaningful after MakeDirSelection has succeeded. The shard is tested first, so a list run with
// shard 2/8 gets the part "shard 2/8" and the list's digest does not enter it.
std::string DirSelection::LockPart() const {
  if (shard.active()) return "shard " + shard.Text();
  if (listed) return "list " + list.Digest();
  return "";
}

Status MakeDirSelection(const DirOpts& o, DirSelection* sel) {
  // Each later step runs only while st is OK, so the first error is the one logged, once, at the
  // end.
  Status st = ParseShard(o.shard, &sel->shard);
  if (st.ok() && !o.files_from.empty() && !o.files_from0.empty()) {
    st = Status::Error("--files-from and --files-from0 cannot be given together");
  }
  if (st.ok() && (!o.files_from.empty() || !o.files_from0.empty())) {
    // At most one of the two names is set by now, so a non-empty files_from0 settles both the file
    // to read and its separator.
    const bool nul = !o.files_from0.empty();
    st = FileList::Read(nul ? o.files_from0 : o.files_from, nul, o.dir, &sel->list);
    // Set only after a complete read; after a failure list_or_null gives null and not a partly
    // read list.
    sel->listed = st.ok();
  }
  if (!st.ok()) LOG_ERROR(st.message());
  return st;
}

// Rules are added in command-line order because the first match decides: --include a.tmp before
// --exclude '*.tmp' keeps a.tmp, the reverse leaves it out. On an error the rules added so far
// stay in the filter, so the caller must not go on with it.
Status MakePathFilter(const std::vector<FlagOccurrence>& rules, PathFilter* filter) {
  for (const FlagOccurrence& f : rules) {
    // Any name other than the first two is taken as exclude, so a new filter row needs its own
    // branch here.
    Status st = f.name == "include"        ? filter->AddInclude(f.value)
                : f.name == "exclude-from" ? filter->AddExcludeFrom(f.value)
                                           : filter->AddExclude(f.value);
    if (!st.ok()) {
      LOG_ERROR(st.message());
      return st;
    }
  }
  return Status::OK();
}

WalkHooks FilterHooks(const PathFilter& filter,
                      std::function<void(const std::string& path)> skipped_link,
                      std::function<void(const std::string& path)> skipped_other) {
  WalkHooks h;
  // Emptiness is tested now, not during the walk: rules added to an empty filter after this call
  // would have no effect. An unset keep hook stands for no rules.
  if (!filter.empty()) {
    h.keep = [&filter](std::string_view rel, bool is_dir) { return filter.Keeps(rel, is_dir); };
  }
  h.skipped_link = std::move(skipped_link);
  h.skipped_other = std::move(skipped_other);
  return h;
}

Status CheckTopDir(const char* command, const std::string& dir) {
  struct stat st;
  Status err;
  if (stat(dir.c_str(), &st) != 0) {
    err = PathError("stat", dir, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    err = Status::Error(dir + " is not a directory");
  } else {
    // Opening tests the read permission that stat does not: a directory with mode 0311 passes stat
    // but fails here for an ordinary user. The descriptor is only a probe and is closed at once.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err = PathError("open", dir, errno);
    } else {
      close(fd);
    }
  }
  // The command's name goes into the log line only; the returned status carries the bare reason.
  if (!err.ok()) LOG_ERROR(std::string(command) + ": ", err.message());
  return err;
}

void LogSkippedLinks(int64_t n) {
  if (n > 0) {
    LOG_INFOF("%d symbolic %s skipped (not followed without --followsym)", n,
              n == 1 ? "link" : "links");
  }
}

// speedlimit, transwinsep and followsym have no initializers, so their values come from these
// rows. A new plain field needs a row in one of the tables or an initializer of its own.
DirOpts::DirOpts() {
  SetDefaults(DirOptionTable(), *this);
  SetDefaults(DirFilterTable(), *this);
  SetDefaults(DirSelectTable(), *this);
}

// The link setting, filter and shard must be those of the real walk, or the totals would not match
// what is sent. With a list, count_dir keeps the value the caller left in it, while the other two
// fields are set all the same.
void CountAhead(const DirOpts& o, const PathFilter& filter, const DirSelection& sel,
                TreeRun::Options* ro) {
  if (!sel.listed) ro->count_dir = o.dir;
  ro->count_followsym = o.followsym;
  ro->count_hooks = DirSource::Hooks(filter, sel.shard);
}

}  // namespace ostrel
