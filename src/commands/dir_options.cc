#include "commands/dir_options.h"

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

DirOpts::DirOpts() { SetDefaults(DirOptionTable(), *this); }

}  // namespace ostrel
