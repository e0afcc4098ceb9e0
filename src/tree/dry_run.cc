/*
 * Each call for a file, link or archive writes or logs its own line at once and raises counters
 * that Finish later turns into the total lines and the run's result. Finish therefore has to come
 * after the last of those calls, including the counts handed in through AddUnwalked and AddFailed.
 * Planned work goes to descriptor 1, failures to the log.
 */
#include "tree/dry_run.h"

#include <memory>
#include <string_view>

#include "base/goformat.h"
#include "base/term_text.h"
#include "base/writer.h"
#include "local/file_range.h"
#include "log/logext.h"

// The "would ..." lines are results on standard output; a failed write is
// kept by the writer and fails the command at its end
// (StandardOutputFailure), so each write below leaves it to that.
namespace ostrel {

// The size is asked for only once the open succeeded, so after a failed open *size is not written
// here. The reader is released on return, whatever the result.
Status CheckUploadFile(const std::string& path, int64_t* size) {
  std::unique_ptr<FileRangeReader> file;
  Status st = FileRangeReader::Open(path, &file);
  if (st.ok()) st = file->Size(size);
  return st;
}

// The string_view makes this a comparison of characters; comparing the const char* itself would
// compare addresses.
bool DryRunList::downloads() const { return std::string_view(verb_) == "download"; }

void DryRunList::Would(const std::string& path, const std::string& archive, int64_t size) {
  ++files_;
  bytes_ += size;
  // Names are the user's text: they go through %s, never as a format.
  (void)FdWriter(1).Write(Sprintf("would upload %s as %s (%d bytes)\n", TermSafe(path), TermSafe(archive), size));
}

void DryRunList::WouldDownload(const std::string& archive, const std::string& path,
                               int64_t size) {
  ++files_;
  bytes_ += size;
  (void)FdWriter(1).Write(
      Sprintf("would download %s to %s (%d bytes)\n", TermSafe(archive), TermSafe(path), size));
}

void DryRunList::WouldReplace(const std::string& archive, const std::string& path,
                              int64_t size) {
  // Replacements have no counter of their own: one download of 100 bytes and one replacement of 50
  // end as "would download 2 files (150 bytes)".
  ++files_;
  bytes_ += size;
  (void)FdWriter(1).Write(
      Sprintf("would replace %s to %s (%d bytes)\n", TermSafe(archive), TermSafe(path), size));
}

void DryRunList::CannotDownload(const std::string& archive, const Status& why) {
  ++failed_;
  LOG_ERRORF("would fail to download [%s]: %s", TermSafe(archive), why.message());
}

void DryRunList::SkippedLink(const std::string& path) {
  ++links_;
  (void)FdWriter(1).Write(Sprintf("would skip symbolic link %s\n", TermSafe(path)));
}

void DryRunList::WouldDelete(const std::string& archive) {
  ++deletes_;
  (void)FdWriter(1).Write(Sprintf("would delete %s\n", TermSafe(archive)));
}

void DryRunList::Cannot(const std::string& path, const Status& why) {
  // Leaves files_ and bytes_ alone, so the total covers only what would succeed.
  ++failed_;
  LOG_ERRORF("would fail to upload [%s]: %s", TermSafe(path), why.message());
}

Status DryRunList::Finish(const char* command) {
  std::string total =
      Sprintf("would %s %d %s (%d bytes)\n", verb_, files_, files_ == 1 ? "file" : "files", bytes_);
  if (deletes_ > 0) {
    total += Sprintf("would delete %d %s\n", deletes_, deletes_ == 1 ? "archive" : "archives");
  }
  if (links_ > 0) {
    total += Sprintf("would skip %d symbolic %s (--followsym follows them)\n", links_,
                     links_ == 1 ? "link" : "links");
  }
  (void)FdWriter(1).Write(total);
  // Skipped links and deletions do not make the run fail; the totals above are printed in either
  // case.
  if (failed_ == 0 && unwalked_ == 0) return Status::OK();
  Status err = Status::Error(Sprintf("%s: %d files would fail, %d entries could not be walked",
                                     command, failed_, unwalked_));
  LOG_ERROR(err.message());
  return err;
}

}  // namespace ostrel
