// The ETag command: prints the content ETag of one local file.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "config/config.h"

namespace ostrel {

// The options of ETag.
struct ETagOpts {
  ETagOpts();  // the defaults of the command's option table
  std::string et_file;  // --file
};
ETagOpts& ETagOptions();

// Prints ETag(--file) and a line break on standard output. Without --file
// logs "miss paramter --file" and fails; when the path cannot be inspected
// logs "ETag: " and the error and fails; when hashing fails prints the
// error's text on standard output and fails. Positional arguments and the
// configuration are not used.
Status runETag(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

}  // namespace ostrel
