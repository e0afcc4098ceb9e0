/*
 * Counts what a run did and writes it out once as a metrics file. Note passes counts to the record
 * set with SetActive, and Add keeps them in atomics that any thread may raise. Finish takes the
 * end time and duration, lets Text build the whole content in memory, and hands it to ReplaceFile,
 * which swaps it in by rename. A failed write is returned to the caller of Finish and leaves the
 * counts as they were.
 */
#include "local/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "base/atomic_file.h"
#include "base/goformat.h"
#include "base/syserror.h"

namespace ostrel {
namespace {

// Not owned: this only points at the record, which its creator keeps alive.
std::atomic<RunRecord*> g_active{nullptr};

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The directory and the base name of `path`.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  // "/m.prom" gives "/" and "m.prom"; a plain "m.prom" gives "." and itself. A path ending in a
  // slash gives an empty base, which ReplaceFile refuses.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// Writes `content` to a new file of a random name beside `path` (created
// exclusively, never through a link), readable by the collector (0644),
// then renames it over `path`. The temporary name does not end in ".prom",
// so a collector never reads a file half written.
Status ReplaceFile(const std::string& path, std::string_view content) {
  std::string dir, base;
  SplitPath(path, &dir, &base);
  if (base.empty()) return PathError("open", path, EISDIR);
  // Creation, rename and removal all go through this descriptor, so they act in one directory even
  // if its path is renamed meanwhile.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return PathError("open", dir, errno);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // Only a name already taken is worth another try; any other error would come back with a new
  // name too.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = "." + base + "." + Sprintf("%08x", static_cast<unsigned>(rd())) + ".tmp";
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  const std::string tmp_path = dir + "/" + tmp;
  if (fd < 0) {
    // The error is built before the close, which may change errno.
    const Status st = PathError("open", tmp_path, errno);
    ::close(dfd);
    return st;
  }
  Status st = WriteAll(fd, content, tmp_path);
  // The umask does not apply to fchmod, so the mode is exactly 0644. Until the content is complete
  // the file stays at 0600.
  if (st.ok() && ::fchmod(fd, 0644) != 0) st = PathError("chmod", tmp_path, errno);
  // The descriptor is closed in every case, but its error counts only when no earlier step failed.
  if (::close(fd) != 0 && st.ok()) st = PathError("close", tmp_path, errno);
  if (st.ok() && ::renameat(dfd, tmp.c_str(), dfd, base.c_str()) != 0)
    st = PathError("rename", tmp_path, errno);
  // On failure the temporary file goes and whatever stood at `path` stays.
  if (!st.ok()) ::unlinkat(dfd, tmp.c_str(), 0);
  ::close(dfd);
  return st;
}

void Gauge(std::string* out, const char* name, const char* help, const std::string& labels,
           const std::string& value) {
  *out += Sprintf("# HELP %s %s\n# TYPE %s gauge\n%s{%s} %s\n", name, help, name, name, labels,
                  value);
}

}  // namespace

const char* RunRecord::FilesLabel(Files f) {
  switch (f) {
    case Files::kSent: return "sent";
    case Files::kUpToDate: return "up_to_date";
    case Files::kSkipped: return "skipped";
    case Files::kFailed: return "failed";
    case Files::kDeleted: return "deleted";
  }
  // Reached only by a value outside the enum.
  return "failed";
}

std::string MetricLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

RunRecord::RunRecord(std::string path, std::string command, std::string vault)
    : path_(std::move(path)),
      command_(std::move(command)),
      vault_(std::move(vault)),
      start_ns_(MonotonicNs()) {}

RunRecord* RunRecord::Active() { return g_active.load(); }
void RunRecord::SetActive(RunRecord* r) { g_active.store(r); }

void RunRecord::Note(Files f, int64_t n, int64_t bytes) {
  if (RunRecord* r = Active()) r->Add(f, n, bytes);
}

void RunRecord::Add(Files f, int64_t n, int64_t bytes) {
  // The enum's values index the array, so kFilesCount has to grow with any outcome added.
  files_[static_cast<int>(f)].fetch_add(n);
  if (f == Files::kSent) bytes_.fetch_add(bytes);
}

std::string RunRecord::Text(bool success, double end_unix, double seconds) const {
  const std::string labels = "command=\"" + MetricLabelValue(command_) + "\",vault=\"" +
                             MetricLabelValue(vault_) + "\"";
  std::string out;
  Gauge(&out, "ostrelmgr_last_run_timestamp_seconds",
        "When the last run of the command ended, in seconds since the epoch.", labels,
        Sprintf("%.3f", end_unix));
  Gauge(&out, "ostrelmgr_last_run_success",
        "1 when the last run succeeded, 0 when it failed or was interrupted.", labels,
        success ? "1" : "0");
  Gauge(&out, "ostrelmgr_last_run_duration_seconds", "How long the last run took, in seconds.",
        labels, Sprintf("%.3f", seconds));
  out += "# HELP ostrelmgr_files Files of the last run, by outcome.\n"
         "# TYPE ostrelmgr_files gauge\n";
  // Outcomes with a count of 0 get a line too, so the set of series is the same after each run.
  for (int i = 0; i < kFilesCount; ++i) {
    out += Sprintf("ostrelmgr_files{%s,outcome=\"%s\"} %d\n", labels,
                   FilesLabel(static_cast<Files>(i)), files_[i].load());
  }
  Gauge(&out, "ostrelmgr_bytes_sent", "Bytes of the files the last run sent.", labels,
        std::to_string(bytes_.load()));
  return out;
}

Status RunRecord::Finish(bool success) {
  std::lock_guard<std::mutex> l(mu_);
  if (written_) return Status::OK();
  // Set before the write, so a failed one is not tried again and later calls return OK. A second
  // caller arriving during the write waits on the lock until it is over.
  written_ = true;
  // The duration comes from the steady clock, which setting the system time does not move; the end
  // time needs the system clock to count from the epoch.
  const double seconds = static_cast<double>(MonotonicNs() - start_ns_) / 1e9;
  const double end_unix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ReplaceFile(path_, Text(success, end_unix, seconds));
}

}  // namespace ostrel
