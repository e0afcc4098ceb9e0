// Activate and delete one archive: ActivateArchive, DeleteArchive.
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

// The options of DeleteArchive.
struct DeleteArchiveOpts {
  DeleteArchiveOpts();  // the defaults of the command's option table
  std::string vault;  // --vault
  std::string archive;  // --archive
};
DeleteArchiveOpts& DeleteArchiveOptions();
Status deleteArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// The options of ActivateArchive.
struct ActivateArchiveOpts {
  ActivateArchiveOpts();  // the defaults of the command's option table
  std::string vault;  // --vault
  std::string archive;  // --archive
};
ActivateArchiveOpts& ActivateArchiveOptions();
Status activateArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// Deletes `archive` of `vault` as DeleteArchive does, with its log lines
// ("delete archive [NAME] success", or the failure and its reason).
Status DeleteOneArchive(const std::string& vault, const std::string& archive, const Config& cfg);

}  // namespace ostrel
