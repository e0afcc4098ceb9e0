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
//   a transfer's file: path archive size etag outcome error (when failed)
//            seconds
//   a transfer's last line: summary (true) files sent up_to_date skipped
//            failed unreadable bytes seconds
// And the results that are log lines, which --quiet keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json_lines.h"

#include "config/config.h"
#include "log/logext.h"
#include "service/replies.h"
#include "transfer/interrupt.h"
#include "tree/tree_run.h"

namespace ostrel {

// The --json lines of a listed archive, a vault, and the listing's marker to
// go on from (not the service's JSON forms of the records).
nlohmann::ordered_json ArchiveJsonLine(const ArchiveInfo& a);
nlohmann::ordered_json VaultJsonLine(const VaultInfo& v);
nlohmann::ordered_json NextMarkerJsonLine(const std::string& marker);

// --json of a transfer command: one line per file as it ends (a sink of the
// tree run, or called by a command of one file), one closing summary line.
// Counts the files itself. Thread-safe.
class JsonTransferLines : public FileEventSink {
 public:
  // Writes to descriptor `fd` (TakeStdoutForJson's); the run's clock starts.
  explicit JsonTransferLines(int fd);
  void OnFile(const FileEvent& e) override;
  // The closing line, once (a second call writes nothing); `unreadable`:
  // entries of the tree that could not be read (no line of their own). An
  // interrupt writes it for the files ended so far.
  Status Summary(int64_t unreadable = 0);
  double Seconds() const;  // since the run's start

 private:
  JsonLines out_;
  const int64_t start_ns_;
  std::mutex mu_;
  RunCounts counts_;  // guarded by mu_
  int64_t extra_ = 0;    // guarded by mu_
  int64_t deleted_ = 0;  // guarded by mu_
  bool summarized_ = false;  // guarded by mu_: the closing line is written once
  // An interrupt writes the closing line of what has ended so far.
  std::optional<InterruptWatcher::LastWord> last_word_;
};

// A command of one file: runs `transfer` (which sets *etag when it knows
// the file's content ETag); with a `json_fd` of 0 or more, then writes the
// file's line (its size read from `path` afterwards) and the summary there.
Status RunOneFile(int json_fd, const std::string& path, const std::string& archive,
                  const std::function<Status(std::string* etag)>& transfer);

// --json and --dryrun together: logged and returned as an error.
Status RefuseJsonDryRun(bool json, bool dryrun);

// A command's result that is written as an info line (a vault's
// description, a download URL): with --quiet it is written all the same.
void LogResult(const Config& cfg, const logext::Caller& caller, const std::string& line);

// --json: standard output is for JSON Lines alone. Returns a duplicate of
// standard output for the JSON writers and points descriptor 1 at standard
// error, so that everything else the command writes there (log lines, a
// failure reply's body) goes to standard error. Should the duplicate fail,
// the logger is pointed at standard error and 1 is returned. Main thread,
// before the command starts any thread.
int TakeStdoutForJson();

}  // namespace ostrel
