// The options the commands that upload a local tree share (PutArchive,
// MputArchive, Sync): the vault, the tree, how archive names are made from
// its paths, the speed limit and whether links are followed. One table of
// rows registers them for all three; each command adds its own options.
#pragma once

#include <cstdint>
#include <string>

#include "cli/option_table.h"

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
};

// The rows, with MputArchive's usage texts; PutArchive and Sync give some
// texts of their own when they register them.
const OptionTable<DirOpts>& DirOptionTable();

}  // namespace ostrel
