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

Status MakePathFilter(const std::vector<FlagOccurrence>& rules, PathFilter* filter) {
  for (const FlagOccurrence& f : rules) {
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
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err = PathError("open", dir, errno);
    } else {
      close(fd);
    }
  }
  if (!err.ok()) LOG_ERROR(std::string(command) + ": ", err.message());
  return err;
}

Status CheckThreadsOption(int64_t threads) {
  if (threads >= 1 && threads <= kMaxThreads) return Status::OK();
  return Status::Error(
      Sprintf("invalid --threads %d: must be between 1 and %d", threads, kMaxThreads));
}

void LogSkippedLinks(int64_t n) {
  if (n > 0) {
    LOG_INFOF("%d symbolic %s skipped (not followed without --followsym)", n,
              n == 1 ? "link" : "links");
  }
}

DirOpts::DirOpts() {
  SetDefaults(DirOptionTable(), *this);
  SetDefaults(DirFilterTable(), *this);
}

}  // namespace ostrel
