// Archive listing: GetArchiveList.
//
// Each command's options write into a struct of its own, filled by the
// option parser before the run operation is called (main thread only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "config/config.h"

namespace ostrel {

// The options of GetArchiveList.
struct GetArchiveListOpts {
  GetArchiveListOpts();  // the defaults of the command's option table
  std::string vault;  // --vault
  std::string marker;  // --marker
  std::string prefix;  // --prefix
  int64_t limit;  // --limit
  std::string pattern;  // --pattern
  std::string project_id;  // --project_id
  std::string format;  // --format
  bool json;  // --json: JSON Lines on standard output
};
GetArchiveListOpts& GetArchiveListOptions();
Status getArchiveList(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

}  // namespace ostrel
