// The listing of a dry run (--dryrun of PutArchive, MputArchive, Sync and
// the restore, MDownloadArchive --dir): what the command would transfer, one
// line per file on standard output
//
//   would upload /data/a.txt as bak/a.txt (1024 bytes)
//   would download bak/a.txt to /restore/a.txt (1024 bytes)
//
// and a total line, "would upload 3 files (3072 bytes)" ("1 file";
// "would download ..."); a symbolic link the walk skips and an archive the
// run would delete have a line each, and a count after the total. The list
// is filled by the tree run in its dry mode (tree/tree_run.h), so the
// commands walk (or list) and decide exactly as their real run does; a dry
// run sends no request but the listings, takes no lock and writes no resume
// record, sync index entry or file.
//
// Thread safety: one DryRunList per run, used by the command's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace ostrel {

// The checks an upload makes of a local file before it sends anything: the
// file opens for reading; its size. The error is the one the upload would
// report.
Status CheckUploadFile(const std::string& path, int64_t* size);

class DryRunList {
 public:
  // `verb` of the total line: "upload" or "download".
  explicit DryRunList(const char* verb = "upload") : verb_(verb) {}
  // Whether the run lists downloads (the lines name the archive first).
  bool downloads() const;
  // Prints the line of one file that would be sent.
  void Would(const std::string& path, const std::string& archive, int64_t size);
  // Prints the line of one archive that would be downloaded (the name and
  // the path are escaped for the terminal: they come from the service).
  void WouldDownload(const std::string& archive, const std::string& path, int64_t size);
  // The same for an archive that would replace a different file there:
  // "would replace NAME to PATH (SIZE bytes)", counted with the downloads.
  void WouldReplace(const std::string& archive, const std::string& path, int64_t size);
  // A file the real run would fail on: logged at error level with the
  // path and the reason, counted.
  void Cannot(const std::string& path, const Status& why);
  // The same for an archive name the restore refuses (escaped).
  void CannotDownload(const std::string& archive, const Status& why);
  // A symbolic link the walk skipped: "would skip symbolic link PATH".
  void SkippedLink(const std::string& path);
  // An archive the run would delete: "would delete NAME" (escaped: the name
  // comes from the service).
  void WouldDelete(const std::string& archive);
  // Entries the walk could not examine (already logged by the walk).
  void AddUnwalked(int64_t n) { unwalked_ += n; }
  // Entries that would fail without a line of their own here (logged).
  void AddFailed(int64_t n) { failed_ += n; }
  // Files and entries the real run would fail on, so far.
  int64_t failures() const { return failed_ + unwalked_; }

  // Prints the total line (and the count of links skipped, of archives to
  // delete, when there are any); an error (logged) when some file or entry would
  // fail in the real run, as the real run would then fail.
  Status Finish(const char* command);

 private:
  int64_t files_ = 0;
  int64_t bytes_ = 0;
  int64_t failed_ = 0;
  int64_t unwalked_ = 0;
  int64_t links_ = 0;
  int64_t deletes_ = 0;
  const char* const verb_;
};

}  // namespace ostrel
