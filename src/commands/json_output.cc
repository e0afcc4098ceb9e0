#include "commands/json_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/json_lines.h"
#include "local/status_line.h"
#include "base/writer.h"
#include "local/run_record.h"
#include "log/logext.h"

namespace ostrel {

namespace {

// A record's two times, each as Unix seconds and as RFC 3339 text.
void PutTimes(nlohmann::ordered_json& j, int64_t created, int64_t modified) {
  j["created"] = created;
  j["created_rfc3339"] = Rfc3339(created);
  j["modified"] = modified;
  j["modified_rfc3339"] = Rfc3339(modified);
}

}  // namespace

nlohmann::ordered_json ArchiveJsonLine(const ArchiveInfo& a) {
  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys in the output.
  nlohmann::ordered_json j;
  j["vault_name"] = a.VaultName;
  j["key"] = a.ArchiveName;
  j["hash"] = a.Hash;
  j["mime_type"] = a.MimeType;
  j["size"] = a.Size;
  PutTimes(j, a.CreateTime, a.ModifyTime);
  return j;
}

nlohmann::ordered_json VaultJsonLine(const VaultInfo& v) {
  nlohmann::ordered_json j;
  j["vault_name"] = v.VaultName;
  j["vault_id"] = v.VaultId;
  PutTimes(j, v.CreateTime, v.ModifyTime);
  return j;
}

nlohmann::ordered_json NextMarkerJsonLine(const std::string& marker) {
  nlohmann::ordered_json j;
  j["next_marker"] = marker;
  return j;
}

JsonTransferLines::JsonTransferLines(int fd) : out_(fd), start_ns_(MonotonicNanos()) {
  if (fd >= 0) {
    // The process ends right after: a closing line that cannot be written
    // has nobody left to tell but the exit status, which the signal sets.
    last_word_.emplace([this] { (void)Summary(); });
  }
}

void JsonTransferLines::OnFile(const FileEvent& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["archive"] = e.archive;
  j["size"] = e.size;
  j["etag"] = e.etag;
  j["outcome"] = OutcomeName(e.outcome);
  if (e.outcome == Outcome::kFailed) j["error"] = e.error;
  j["seconds"] = e.seconds;
  // Counted and written under one lock, so that nothing follows the
  // closing line (an interrupt's, while transfers still end).
  std::lock_guard<std::mutex> l(mu_);
  if (summarized_) return;
  switch (e.outcome) {
    case Outcome::kSent:
      ++counts_.sent;
      counts_.bytes += e.size;
      break;
    case Outcome::kUpToDate:
      ++counts_.up_to_date;
      break;
    case Outcome::kSkipped:
      ++counts_.skipped;
      break;
    case Outcome::kFailed:
      ++counts_.failed;
      break;
    case Outcome::kExtra:
      ++extra_;
      break;
    case Outcome::kDeleted:
      ++deleted_;
      break;
  }
  // A failed write fails no transfer: the writer keeps it for the run's exit.
  (void)out_.Write(j);
}

double JsonTransferLines::Seconds() const {
  return static_cast<double>(MonotonicNanos() - start_ns_) / 1e9;
}

Status RunOneFile(int json_fd, const std::string& path, const std::string& archive,
                  const std::function<Status(std::string* etag)>& transfer) {
  std::string etag;
  auto size = [&path] {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : int64_t{0};
  };
  auto note = [&size](const Status& st) {
    if (RunRecord::Active() == nullptr) return;
    RunRecord::Note(st.ok() ? RunRecord::Files::kSent : RunRecord::Files::kFailed, 1,
                    st.ok() ? size() : 0);
  };
  if (json_fd < 0) {
    const Status st = transfer(&etag);
    note(st);
    return st;
  }
  JsonTransferLines lines(json_fd);
  const Status st = transfer(&etag);
  note(st);
  FileEvent e;
  e.path = path;
  e.archive = archive;
  e.size = size();
  e.etag = st.ok() ? etag : std::string();
  e.outcome = st.ok() ? Outcome::kSent : Outcome::kFailed;
  e.error = st.message();
  e.seconds = lines.Seconds();
  lines.OnFile(e);
  (void)lines.Summary();
  return st;
}

Status JsonTransferLines::Summary(int64_t unreadable) {
  std::lock_guard<std::mutex> l(mu_);
  if (summarized_) return Status::OK();
  summarized_ = true;
  const RunCounts c = counts_;
  const int64_t extra = extra_, deleted = deleted_;
  nlohmann::ordered_json j;
  j["summary"] = true;
  j["files"] = c.sent + c.up_to_date + c.skipped + c.failed;
  j["sent"] = c.sent;
  j["up_to_date"] = c.up_to_date;
  j["skipped"] = c.skipped;
  j["failed"] = c.failed;
  j["unreadable"] = unreadable;
  // Sync's archives with no local file: reported, or deleted with --delete.
  if (extra + deleted > 0) {
    j["extra"] = extra;
    j["deleted"] = deleted;
  }
  j["bytes"] = c.bytes;
  j["seconds"] = Seconds();
  return out_.Write(j);
}

Status RefuseJsonDryRun(bool json, bool dryrun) {
  if (!json || !dryrun) return Status::OK();
  Status err = Status::Error("--json and --dryrun cannot be used together");
  LOG_ERROR(err.message());
  return err;
}

void LogResult(const Config& cfg, const logext::Caller& caller, const std::string& line) {
  if (!cfg.Quiet) {
    // A failed write to standard output is kept: it fails the command at its
    // end (StandardOutputFailure).
    if (logext::Std().Enabled(logext::LevelInfo)) {
      (void)logext::Std().Output("", logext::LevelInfo, caller, line);
    }
    return;
  }
  // Quiet raised the terminal's threshold, not the log file's: the file
  // gets the line through the standard logger (which writes nothing else).
  // (A failed write to standard output is kept: it fails the command at
  // its end; a log file that fails is its rotating logger's.)
  if (logext::Std().Enabled(logext::LevelInfo)) {
    (void)logext::Std().Output("", logext::LevelInfo, caller, line);
  }
  logext::Logger out(std::make_shared<FdWriter>(1), "", logext::FlagStd);
  out.SetOutputLevel(logext::LevelInfo);
  (void)out.Output("", logext::LevelInfo, caller, line);  // kept by the writer, as above
}

int TakeStdoutForJson() {
  const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0 || ::dup2(2, 1) < 0) {
    if (fd >= 0) ::close(fd);
    logext::Std().SetOutput(std::make_shared<FdWriter>(2));
    return 1;
  }
  MarkStandardOutput(fd);
  return fd;
}

}  // namespace ostrel
