// The output of the commands for scripts. The --json output: the records the service describes as
// JSON objects, and the switch of the logger to standard error, so that
// standard output carries JSON Lines (base/json_lines.h) and nothing else.
//
// Keys are the lower-case snake_case labels of the records' text forms;
// each time is given twice, as Unix seconds and as RFC 3339 text (UTC):
//   archive: vault_name key hash mime_type size created created_rfc3339
//            modified modified_rfc3339
//   vault:   vault_name vault_id created created_rfc3339 modified
//            modified_rfc3339
//   the listing's last line: next_marker
// And the results that are log lines, which --quiet keeps.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "log/logext.h"
#include "service/replies.h"

namespace ostrel {

nlohmann::ordered_json ArchiveJson(const ArchiveInfo& a);
nlohmann::ordered_json VaultJson(const VaultInfo& v);
nlohmann::ordered_json NextMarkerJson(const std::string& marker);

// A command's result that is written as an info line (a vault's
// description, a download URL): with --quiet it is written all the same.
void LogResult(const Config& cfg, const logext::Caller& caller, const std::string& line);

// Log lines go to standard error from here on. Main thread, before the
// command starts any thread.
void LogToStderr();

}  // namespace ostrel
