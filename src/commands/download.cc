#include "commands/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include "base/term_text.h"
#include "base/goformat.h"
#include "base/syserror.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "commands/json_output.h"
#include "local/etag.h"
#include "local/progress.h"
#include "local/run_record.h"
#include "log/logext.h"
#include "service/http.h"
#include "service/endpoint.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "transfer/interrupt.h"
#include "transfer/stored_hash.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The one rule of the three options every download needs.
constexpr const char* kDownloadNeeds =
    "download archive must indicate vault, archive and local save name at the same time";

// The options of DownloadArchive: name, field, default, usage.
const OptionTable<DownloadArchiveOpts>& DownloadArchiveTable() {
  static const OptionTable<DownloadArchiveOpts>& t = *new OptionTable<DownloadArchiveOpts>{
      {"vault", &DownloadArchiveOpts::vault, "", "the vault name", Required{kDownloadNeeds}},
      {"archive", &DownloadArchiveOpts::archive, "", "the archive name", Required{kDownloadNeeds}},
      {"saveas", &DownloadArchiveOpts::saveas, "", "the local save name", Required{kDownloadNeeds}},
      {"expires", &DownloadArchiveOpts::expires, 0, "the expire time",
       {0, INT64_MAX, "download expire time must not be less than 0"}},
      {"auth", &DownloadArchiveOpts::auth, true, "authorization download url"},
      {"showurl", &DownloadArchiveOpts::showurl, false, "show the url rather than download"},
      {"progressbar", &DownloadArchiveOpts::progressbar, true, "show the progressbar"},
  };
  return t;
}

}  // namespace

DownloadArchiveOpts::DownloadArchiveOpts() { SetDefaults(DownloadArchiveTable(), *this); }

DownloadArchiveOpts& DownloadArchiveOptions() { return CommandOptions<DownloadArchiveOpts>(); }

Command& CmdDownloadArchive() {
  static Command& c = MakeCommand(
      downloadArchive,
      {"DownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]",
       "download an archive within one vault",
       "\nDownloadArchive download an archive within one vault\n\nThe --vault option specify the vault name\n\nThe --archive option specify the archive name\n\nThe --saveas option specify the local save name\n\nThe options listed below are optional\n\n    --expires       the download url expire time, default unlimit\n    --auth          authorization download url, default true\n    --showurl       show the download url rather download, default false\n    --progressbar   show the progressbar, default true\n    "},
      DownloadArchiveTable(), DownloadArchiveOptions());
  return c;
}

// ---- Run operations ----

namespace {

// The --saveas file as the body's destination. It is opened (created with
// 0666 less the umask, emptied when it exists) only when the first byte of a 200 reply
// arrives, or by Open() for an empty one, so a failure reply never
// touches a local file. Its bytes are hashed into the archive ETag, whose
// block buffer they are copied into anyway; the hasher writes them on from
// there in large pieces (the HTTP layer hands over 16 KiB at a time) through
// a CountedWriter, which draws the progress bar against the reply's
// Content-Length. Flush writes what the hasher still holds.
class SaveAsSink : public Writer {
 public:
  SaveAsSink(std::string path, bool show, const HttpHeaders* reply_headers)
      : path_(std::move(path)), show_(show), reply_headers_(reply_headers) {}
  ~SaveAsSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SaveAsSink(const SaveAsSink&) = delete;
  SaveAsSink& operator=(const SaveAsSink&) = delete;

  Status Open() {
    if (fd_ >= 0) return Status::OK();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      open_error_ = PathError("open", path_, errno);
      return open_error_;
    }
    file_ = std::make_unique<FdFile>(fd_, path_);
    counted_ = std::make_unique<CountedWriter>(file_.get(), ContentLength(), show_);
    etag_.WriteThrough(counted_.get());
    return Status::OK();
  }

  Status Write(std::string_view data) override {
    if (Status st = Open(); !st.ok()) return st;
    etag_.Update(data);
    write_error_ = etag_.through_error();
    return write_error_;
  }

  // Writes into the file what has arrived and is still held back.
  Status Flush() {
    if (fd_ < 0) return Status::OK();
    write_error_ = etag_.Flush();
    return write_error_;
  }

  // The ETag of every byte written (after Flush).
  std::string Etag() { return etag_.Finish(); }
  bool opened() const { return fd_ >= 0; }
  const Status& open_error() const { return open_error_; }
  const Status& write_error() const { return write_error_; }

 private:
  // Writes all of each piece at the file's position.
  class FdFile : public Writer {
   public:
    FdFile(int fd, const std::string& path) : fd_(fd), path_(path) {}
    Status Write(std::string_view data) override {
      while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return PathError("write", path_, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
      return Status::OK();
    }

   private:
    int fd_;
    const std::string& path_;
  };

  // The reply's Content-Length, -1 when absent or not a number (the bar then
  // shows the bytes so far).
  int64_t ContentLength() const {
    const std::string v = reply_headers_->Get("Content-Length");
    int64_t n = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
    return n;
  }

  const std::string path_;
  const bool show_;
  const HttpHeaders* reply_headers_;
  int fd_ = -1;
  std::unique_ptr<FdFile> file_;
  std::unique_ptr<CountedWriter> counted_;
  EtagHasher etag_;
  Status open_error_;
  Status write_error_;
};

// Sends the download request and writes a 200 reply's body into the
// --saveas file, setting *etag to the ETag of what arrived and *written to
// its length. Failures are logged here: a body of another length than the
// reply's Content-Length is one. `bar`: draw the progress bar.
Status FetchArchive(const DownloadArchiveOpts& o, bool bar, const HttpRequest& req,
                    std::string* etag, int64_t* written) {
  HttpResponse resp;
  SaveAsSink file(o.saveas, bar, &resp.headers);
  HttpBodyTarget target;
  target.sink = &file;
  target.sink_status = 200;
  const Status sent = SharedClient().Do(req, &resp, target);
  if (!file.open_error().ok()) {
    LOG_ERROR("DownloadArchive: ", file.open_error());
    return file.open_error();
  }
  if (!sent.ok()) {
    if (file.opened()) {
      // The body was on its way into the file: what arrived stays there.
      (void)file.Flush();
      const Status& cause = file.write_error().ok() ? sent : file.write_error();
      LOG_ERROR("DownloadArchive: write local file [", TermSafe(o.saveas), "], ", cause);
      return cause;
    }
    LOG_ERROR("DownloadArchive: ", sent);
    return sent;
  }

  if (resp.status != 200) {
    LOG_ERROR("DownloadArchive [", TermSafe(o.archive), "] failed.");
    const Status failed = Status::Error(
        Sprint("DownloadArchive [", o.archive, "] failed: status ", resp.status));
    DownloadRetMessage ret;
    if (Status st = DecodeReply(resp.body, &ret); !st.ok()) {
      LOG_ERROR("Decode error message failed: ", st);
      return st;
    }
    LOG_ERROR("Download faile reason: ", ret.ErrMsg);
    LOG_ERROR("sessionid: ", resp.headers.Get("X-SessionId"));
    return failed;
  }

  // An empty archive still creates (or empties) the local file.
  if (Status st = file.Open(); !st.ok()) {
    LOG_ERROR("DownloadArchive: ", st);
    return st;
  }
  if (Status st = file.Flush(); !st.ok()) {
    LOG_ERROR("DownloadArchive: write local file [", TermSafe(o.saveas), "], ", st);
    return st;
  }
  *etag = file.Etag();
  *written = resp.body_bytes;
  const std::string length = resp.headers.Get("Content-Length");
  if (!length.empty() && length != std::to_string(resp.body_bytes)) {
    const Status err = Status::NoReply(Sprintf(
        "DownloadArchive [%s:%s] failed: %d bytes arrived, the reply's Content-Length is %s; [%s] is "
        "kept for inspection",
        o.vault, o.archive, resp.body_bytes, length, o.saveas));
    LOG_ERROR(err.message());
    return err;
  }
  return Status::OK();
}

}  // namespace

namespace {

// `host` without a ":digits" at its end.
std::string WithoutPort(const std::string& host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon + 1 == host.size()) return host;
  for (size_t i = colon + 1; i < host.size(); ++i)
    if (host[i] < '0' || host[i] > '9') return host;
  return host.substr(0, colon);
}

// --showurl: the URL as another program would fetch it; nothing is sent, no
// file touched. The port appears once: the one proxy_host carries, else
// `port`. A name-based proxy gives the vault's name under the proxy's
// domain; an address gives a URL on that address and a second line naming
// the Host header to send with it. Over TLS it is the URL the tool itself
// would fetch: the name the certificate carries and the proxy's port.
Status ShowUrl(const Config& cfg, const std::string& vault, const std::string& path) {
  std::string url;
  if (ProxyOverTLS(cfg)) {
    if (Status st = TLSProxyURL(cfg, vault, path, &url); !st.ok()) {
      LOG_ERROR(st);
      return st;
    }
    LogResult(cfg, logext::Caller::Here(), Sprintln(url));
    return Status::OK();
  }
  const std::string port = std::to_string(ProxyPort(cfg));
  if (!IsIPHost(cfg.ProxyHost)) {
    url = "http://" + vault + WithoutPort(SuffixFromStr(cfg.ProxyHost, ".")) + ":" + port + path;
    LogResult(cfg, logext::Caller::Here(), Sprintln(url));
    return Status::OK();
  }
  std::string host, addr;
  int64_t ignored = 0;
  if (Status st = QuarnHostByVault(vault, cfg, &host); !st.ok()) {
    LOG_ERROR(st);
    return st;
  }
  (void)QueryIPWithCache(cfg.ProxyHost, &addr, &ignored);  // an address: no lookup, no failure
  url = "http://" + JoinHostPort(addr, ProxyPort(cfg)) + path;
  LogResult(cfg, logext::Caller::Here(), Sprintln(url));
  LogResult(cfg, logext::Caller::Here(), Sprintln("send it with the header \"Host: " + host + "\""));
  return Status::OK();
}

}  // namespace

std::string SuffixFromStr(const std::string& src, const std::string& seq) {
  size_t pos = src.find(seq);
  if (pos == std::string::npos) return std::string();
  return src.substr(pos);
}

Status downloadArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  if (!args.empty()) return RejectArgs(cmd, args);
  return downloadArchiveWith(DownloadArchiveOptions(), cfg, kDownloadIdleLimit);
}

Status downloadArchiveWith(const DownloadArchiveOpts& o, const Config& cfg,
                           std::chrono::milliseconds idleLimit) {
  if (Status st = CheckRequired(DownloadArchiveTable(), o); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  if (Status st = CheckRanges(DownloadArchiveTable(), o); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  const ProxyTarget archive_url =
      ArchiveDownload("GET", o.vault, o.archive, o.auth, o.expires, false);
  std::string path, signature;
  if (Status st = ProxyPath(cfg, archive_url, &path, &signature); !st.ok()) {
    LOG_ERROR("auth failed: ", st);
    return st;
  }

  if (o.showurl) return ShowUrl(cfg, o.vault, path);

  HttpRequest req;
  if (Status st = NewLoggedProxyRequest(cfg, archive_url, {nullptr, "", "DNS resolve error: "},
                                        &req);
      !st.ok()) {
    return st;
  }
  LOG_DEBUG(req.url);
  // No limit on the whole transfer, only on silence: a stalled connection
  // ends with an error instead of hanging the command.
  HttpLimits limits = SharedClient().limits();
  limits.send_idle = idleLimit;
  limits.reply_idle = idleLimit;
  req.limits = limits;

  // What arrives must be the archive the service stores: its ETag, computed
  // on the way into the file, is compared with the listed hash. Bytes
  // damaged in transit are right on a second fetch; a second mismatch means
  // the stored archive itself differs from its hash.
  const DownloadCheck check("DownloadArchive", cfg, o.vault, o.archive);
  // The download starts over in every run: an interrupt only says what it
  // leaves behind, and the process ends by the signal as before.
  InterruptWatcher watcher(nullptr,
                           o.saveas + " may hold a partial download; run the same command again to download it",
                           InterruptWatcher::Exit::kSignal);
  int64_t written = 0;
  const Status fetched = [&]() -> Status {
    for (int fetch = 1;; ++fetch) {
      std::string etag;
      written = 0;
      if (Status st = FetchArchive(o, o.progressbar && !cfg.Quiet, req, &etag, &written); !st.ok())
        return st;
      // A body cut short without a length to tell (and without a hash to
      // catch it) is still not the archive.
      if (Status st = check.CheckSize(written, o.saveas); !st.ok()) return st;
      if (check.Judge(etag) != DownloadCheck::Verdict::kMismatch) return Status::OK();
      if (fetch == 2) return check.Failure(etag, o.saveas);
      check.LogRefetch(etag);
    }
  }();
  RunRecord::Note(fetched.ok() ? RunRecord::Files::kSent : RunRecord::Files::kFailed, 1, written);
  if (!fetched.ok()) return fetched;
  LOG_INFOF("Download [%s:%s] success, save as [%s]", o.vault, TermSafe(o.archive),
            TermSafe(o.saveas));
  return Status::OK();
}

}  // namespace ostrel
