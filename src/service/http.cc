#include "service/http.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "service/curl_lib.h"
#include "service/replies.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// Receive and send buffers of a handle: large, so that a loopback transfer
// needs few callbacks (about 1 GB/s needs big reads).
constexpr long kRecvBuffer = 1 << 20;
constexpr long kOldRecvBufferCap = 512 << 10;
constexpr long kSendBuffer = 2 << 20;  // curl's upper limit
// Both buffers of a request whose bodies are small: a captured reply, a body
// sent from memory, a short streamed one (curl's least upload buffer).
constexpr long kSmallBuffer = 16 << 10;
// Idle handles kept for reuse; a handle beyond it is closed with its
// connections.
constexpr size_t kMaxIdleHandles = 256;
// Caps of captured bodies: a captured body is a JSON reply, and no reply
// the program decodes may be longer.
constexpr int64_t kCaptureCap = kMaxReplyBytes;
constexpr int64_t kFailureBodyCap = 1 << 20;
// Redirects followed for one request.
constexpr int kMaxRedirects = 10;
// The longest silence of the service any request waits through, unless
// OSTREL_IDLE_TIMEOUT_MS names a shorter one.
constexpr std::chrono::milliseconds kDefaultIdleTimeout{std::chrono::seconds(300)};
// The speed floor of a moving transfer, unless OSTREL_LOW_SPEED_LIMIT and
// OSTREL_LOW_SPEED_TIME_MS say otherwise.
constexpr int64_t kDefaultLowSpeedLimit = 1024;
constexpr std::chrono::milliseconds kDefaultLowSpeedTime{std::chrono::seconds(60)};

// The environment variable `name` as a whole number from lo to hi; `dflt`
// when unset or anything else.
int64_t EnvNumber(const char* name, int64_t lo, int64_t hi, int64_t dflt) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return dflt;
  const std::string_view s(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return dflt;
  return v;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// "host:port" of an absolute URL, the port added from the scheme when the
// URL gives none.
std::string UrlAuthority(std::string_view url) {
  const size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start + 3);
  std::string auth(rest.substr(0, rest.find_first_of("/?#")));
  const size_t close = auth.rfind(']');
  const size_t colon = auth.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
    auth += url.rfind("https:", 0) == 0 ? ":443" : ":80";
  }
  return auth;
}

// The host of a "host:port" authority, without the port.
std::string_view AuthorityHost(std::string_view auth) {
  return auth.substr(0, auth.rfind(':'));
}

// The most bytes of a body captured in HttpResponse::body.
int64_t CaptureCap(const HttpBodyTarget& target) {
  return target.max_bytes >= 0 ? target.max_bytes : kCaptureCap;
}

bool HasLineBreak(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// What one Do() call shares with curl's callbacks; all run on the calling
// thread, inside curl_easy_perform.
struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  HttpBodyTarget target;
  HttpLimits limits;
  const CurlLib* curl = nullptr;
  CURL* easy = nullptr;

  // Request body.
  bool has_body = false;
  int64_t body_len = -1;   // -1: chunked
  std::string_view bytes;  // when there is no reader
  size_t bytes_off = 0;
  int64_t sent = 0;  // bytes handed to curl
  bool body_done = false;
  Status reader_err;

  // Reply.
  bool headers_seen = false;
  bool body_decided = false;
  bool to_sink = false;
  int64_t cap = -1;
  Status sink_err;

  // Inactivity.
  Clock::time_point last_activity;
  curl_off_t last_ul = -1;
  curl_off_t last_dl = -1;
  std::string stall_err;

  // The speed floor: bytes moved (sent, header and body bytes received) at
  // the start of the current window, and when it started.
  int64_t header_bytes = 0;
  Clock::time_point window_start;
  int64_t window_moved = 0;
};

size_t ReadCb(char* buf, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t want = size * nitems;
  const int64_t len = t->req->reader ? t->req->content_length : static_cast<int64_t>(t->bytes.size());
  if (len >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), len - t->sent));
  if (want == 0) {
    t->body_done = true;
    return 0;
  }
  size_t got = 0;
  if (t->req->reader != nullptr) {
    Status st = t->req->reader->Read(buf, want, &got);
    if (!st.ok()) {
      t->reader_err = Status::Error("reading the request body: " + st.message());
      return CURL_READFUNC_ABORT;
    }
    if (got > want) got = want;
  } else {
    got = std::min(want, t->bytes.size() - t->bytes_off);
    std::memcpy(buf, t->bytes.data() + t->bytes_off, got);
    t->bytes_off += got;
  }
  if (got == 0) {
    t->body_done = true;
    if (len >= 0 && t->sent < len) {
      t->reader_err = Status::Error("request body ended after " + std::to_string(t->sent) + " of " +
                                    std::to_string(len) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    return 0;
  }
  t->sent += static_cast<int64_t>(got);
  return got;
}

size_t HeaderCb(char* data, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  t->last_activity = Clock::now();
  t->header_bytes += static_cast<int64_t>(n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply (after a redirect or an interim 1xx): its headers replace
    // the previous ones.
    t->resp->headers.clear();
    t->headers_seen = true;
    t->body_decided = false;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line, or a folded one
  t->resp->headers.Add(std::string(TrimSpace(line.substr(0, colon))),
                       std::string(TrimSpace(line.substr(colon + 1))));
  return n;
}

size_t WriteCb(char* data, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t n = size * nitems;
  if (!t->body_decided) {
    long code = 0;
    t->curl->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->to_sink = t->target.sink != nullptr &&
                 (t->target.sink_status > 0 ? code == t->target.sink_status
                                            : code >= 200 && code < 300);
    if (t->to_sink) {
      t->cap = t->target.max_bytes;
    } else if (t->target.sink != nullptr) {
      t->cap = kFailureBodyCap;
    } else {
      t->cap = t->target.max_bytes >= 0 ? t->target.max_bytes : kCaptureCap;
    }
    t->resp->body.clear();
    t->resp->body_bytes = 0;
    t->body_decided = true;
  }
  // A body without a length (or longer than its length said) is counted
  // here; an announced length over the cap never gets this far.
  if (t->cap >= 0 && t->resp->body_bytes + static_cast<int64_t>(n) > t->cap) {
    t->sink_err = Status::Error("reply body longer than " + std::to_string(t->cap) + " bytes");
    return 0;
  }
  if (t->to_sink) {
    Status st = t->target.sink->Write(std::string_view(data, n));
    if (!st.ok()) {
      t->sink_err = st;
      return 0;
    }
  } else {
    t->resp->body.append(data, n);
  }
  t->resp->body_bytes += static_cast<int64_t>(n);
  return n;
}

// Whether the bytes moved in the window that ends now kept above the speed
// floor; a window that is over starts the next one.
bool AboveFloor(Transfer* t, Clock::time_point now, int64_t moved) {
  const std::chrono::milliseconds window = LowSpeedTime();
  if (now - t->window_start < window) return true;
  const int64_t need = LowSpeedLimit() * window.count() / 1000;
  if (moved - t->window_moved < need) return false;
  t->window_start = now;
  t->window_moved = moved;
  return true;
}

int ProgressCb(void* ud, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
               curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  const Clock::time_point now = Clock::now();
  // Sending lasts until curl has put the whole body on the wire (or, for a
  // chunked body, until the reader's end), unless the server answered early.
  const bool sent_all = t->body_len >= 0 ? ulnow >= t->body_len : t->body_done;
  const bool sending = t->has_body && !sent_all && !t->headers_seen;
  const int64_t moved = static_cast<int64_t>(ulnow) + static_cast<int64_t>(dlnow) + t->header_bytes;
  // Bytes that trickle in below the floor keep the idle limits from firing
  // for ever: the floor holds while the body goes out and while the reply
  // comes in, not during the wait between them, which starts the window
  // afresh.
  if (!t->limits.speed_floor || LowSpeedLimit() <= 0 || (!sending && !t->headers_seen)) {
    t->window_start = now;
    t->window_moved = moved;
  } else if (!AboveFloor(t, now, moved)) {
    t->stall_err = "slower than " + std::to_string(LowSpeedLimit()) + " bytes/s for " +
                   Seconds(LowSpeedTime());
    return 1;
  }
  if (ulnow != t->last_ul || dlnow != t->last_dl) {
    t->last_ul = ulnow;
    t->last_dl = dlnow;
    t->last_activity = now;
    return 0;
  }
  const std::chrono::milliseconds limit = sending ? t->limits.send_idle : t->limits.reply_idle;
  if (limit.count() <= 0 || now - t->last_activity < limit) return 0;
  if (sending) {
    t->stall_err = "no progress sending the request body for " + Seconds(limit);
  } else if (!t->headers_seen) {
    t->stall_err = "no reply headers within " + Seconds(limit);
  } else {
    t->stall_err = "no progress reading the reply for " + Seconds(limit);
  }
  return 1;
}

struct SlistDeleter {
  const CurlLib* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

}  // namespace

// ---- HttpHeaders

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

// ---- HttpClient

struct HttpClient::Handle {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // What the callbacks of the request in progress share with DoOnce; the
  // handle's callbacks point here.
  Transfer t;
  // The trust store and scheme the handle's options were set for (see
  // SetHandleOptions); `configured` false: none yet.
  bool configured = false;
  std::string ca_file;
  bool https = false;
  // The lists the handle's options point to, kept until the next request
  // replaces them.
  std::unique_ptr<curl_slist, SlistDeleter> headers{nullptr, SlistDeleter{nullptr}};
  std::unique_ptr<curl_slist, SlistDeleter> connect_to{nullptr, SlistDeleter{nullptr}};
  ~Handle() {
    // A handle exists only once the library is loaded.
    if (easy != nullptr) CurlLibrary()->easy_cleanup(easy);
  }
};

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { (void)CurlLibrary(); });
}

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) { HttpGlobalInit(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::Take() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  const CurlLib* curl = CurlLibrary();
  if (curl == nullptr) return nullptr;
  auto h = std::make_unique<Handle>();
  h->easy = curl->easy_init();
  if (h->easy == nullptr) return nullptr;
  return h;
}

void HttpClient::Give(std::unique_ptr<Handle> h) {
  std::lock_guard<std::mutex> l(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

std::string RedactedRequestName(std::string_view method, std::string_view url) {
  size_t cut = url.find_first_of("?#");
  std::string out(method);
  out += " \"";
  out.append(url.substr(0, cut));
  out.push_back('"');
  return out;
}

std::chrono::milliseconds IdleTimeout() {
  static const std::chrono::milliseconds limit(EnvNumber(
      "OSTREL_IDLE_TIMEOUT_MS", 1, kDefaultIdleTimeout.count(), kDefaultIdleTimeout.count()));
  return limit;
}

int64_t LowSpeedLimit() {
  static const int64_t limit =
      EnvNumber("OSTREL_LOW_SPEED_LIMIT", 0, int64_t{1} << 30, kDefaultLowSpeedLimit);
  return limit;
}

std::chrono::milliseconds LowSpeedTime() {
  static const std::chrono::milliseconds time(
      EnvNumber("OSTREL_LOW_SPEED_TIME_MS", 1, 3600000, kDefaultLowSpeedTime.count()));
  return time;
}

namespace {

// The request that follows a redirect of `prev` (status `code`) to
// `location`; `first` is the request Do was given. Fails when the redirect
// may not be followed.
Status NextHop(const HttpRequest& first, const HttpRequest& prev, int code, const std::string& location,
               HttpRequest* next) {
  const std::string name = RedactedRequestName(first.method, first.url);
  *next = prev;
  next->url = location;
  const bool https = first.url.rfind("https://", 0) == 0;
  if (https && location.rfind("https://", 0) != 0) {
    // What was asked over TLS never goes on in the clear.
    return Status::NoReply(name + ": redirected to " + RedactedRequestName("", location).substr(1) +
                           ", which is not https; not followed");
  }
  // As browsers and curl do: a 303, and a 301 or 302 of a POST, go on as
  // a GET without the body.
  if ((code == 303 && next->method != "HEAD") || ((code == 301 || code == 302) && next->method == "POST")) {
    next->method = "GET";
    next->has_body = false;
    next->body.clear();
    next->reader = nullptr;
    next->content_length = -1;
  } else if (next->reader != nullptr) {
    return Status::NoReply(name + ": redirected (status " + std::to_string(code) +
                           "), but the request body cannot be sent again");
  }
  const auto origin = [](std::string_view url) {
    return Lower(url.substr(0, url.find("://") + 3)) + Lower(UrlAuthority(url));
  };
  if (origin(location) != origin(prev.url)) {
    // Another server: its own Host, and no credentials or address meant
    // for the first.
    next->host.clear();
    next->connect_to.clear();
    for (const char* h : {"Authorization", "Cookie", "Host"}) {
      next->headers.Remove(h);
    }
  }
  return Status::OK();
}

}  // namespace

Status HttpClient::Do(const HttpRequest& req, HttpResponse* resp, HttpBodyTarget target) {
  std::string location;
  Status st = DoOnce(req, resp, target, &location);
  // Redirects are followed here, not by curl, so that each request carries
  // its own target's Host: curl keeps a custom Host on a redirect to another
  // port of the same host name.
  std::optional<HttpRequest> hop;
  for (int hops = 0; st.ok() && !location.empty(); ++hops) {
    if (hops == kMaxRedirects) {
      return Status::NoReply(RedactedRequestName(req.method, req.url) + ": more than " +
                             std::to_string(kMaxRedirects) + " redirects");
    }
    HttpRequest next;
    if (Status bad = NextHop(req, hop ? *hop : req, resp->status, location, &next); !bad.ok()) return bad;
    hop = std::move(next);
    location.clear();
    st = DoOnce(*hop, resp, target, &location);
  }
  return st;
}

namespace {

using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines curl sends besides its own: Host, the request's fields,
// and blanks that switch curl's defaults off. Fails on a field that would
// break the request apart.
Status BuildHeaderList(const CurlLib& curl, const HttpRequest& req, SlistPtr* out) {
  SlistPtr headers(nullptr, SlistDeleter{&curl});
  auto add = [&](const char* line) {
    curl_slist* l = curl.slist_append(headers.get(), line);
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  // Each field line is written into one buffer; curl copies it.
  std::string line;
  line.reserve(256);
  auto add_field = [&](std::string_view n, std::string_view sep, std::string_view v) {
    line.assign(n).append(sep).append(v);
    return add(line.c_str());
  };
  bool ok = true;
  if (!req.host.empty()) ok = ok && add_field("Host", ": ", req.host);
  for (const auto& [n, v] : req.headers.fields()) {
    if (n.empty() || HasLineBreak(n) || HasLineBreak(v) || n.find(':') != std::string::npos) {
      return Status::Unsendable(RedactedRequestName(req.method, req.url) + ": invalid header " + n);
    }
    ok = ok && (v.empty() ? add_field(n, ";", "") : add_field(n, ": ", v));
  }
  // An upload never waits for "100 Continue".
  ok = ok && add("Expect:");
  if (req.method == "POST" && !req.headers.Has("Content-Type")) ok = ok && add("Content-Type:");
  if (req.method == "POST" && req.reader != nullptr && req.content_length < 0) {
    ok = ok && add("Transfer-Encoding: chunked");
  }
  if (!ok) return Status::NoReply(RedactedRequestName(req.method, req.url) + ": out of memory");
  *out = std::move(headers);
  return Status::OK();
}

// The rule that sends the URL's own host and port to req.connect_to; none
// when the request names no address.
Status BuildConnectTo(const CurlLib& curl, const HttpRequest& req, SlistPtr* out) {
  if (req.connect_to.empty()) return Status::OK();
  const std::string name = RedactedRequestName(req.method, req.url);
  // Only the URL's own host and port are redirected to the address.
  const std::string authority = UrlAuthority(req.url);
  const std::string rule = authority + ":" + req.connect_to;
  if (authority.empty() || HasLineBreak(rule)) return Status::Unsendable(name + ": invalid connect address");
  out->reset(curl.slist_append(nullptr, rule.c_str()));
  if (!*out) return Status::NoReply(name + ": out of memory");
  return Status::OK();
}

// The options a handle keeps from one request to the next: what it may
// speak and trust, the callbacks (whose data is the handle's Transfer) and
// the error buffer. Set on a new handle, and again after a reset when a
// request needs another trust store or scheme.
void SetHandleOptions(const CurlLib& curl, CURL* e, const std::string& ca_file, bool https,
                      Transfer* t, char* errbuf) {
  // The path is the archive's name, path-encoded, and "." and "/" stay as
  // they are: left to curl, "a/../b" would be sent as "/b", another archive
  // than the one named (and signed).
  curl.easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // No downgrade: what was asked over TLS is never redirected to plain HTTP.
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    // The file replaces the system's store: a private CA is trusted alone.
    curl.easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed by Do
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCb);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl.easy_setopt(e, CURLOPT_READFUNCTION, &ReadCb);
  curl.easy_setopt(e, CURLOPT_READDATA, t);
  curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &ProgressCb);
  curl.easy_setopt(e, CURLOPT_XFERINFODATA, t);
  curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

// The options of this request alone, each set whatever the last request on
// the handle left: the URL, the limits, the buffers, and a GET without a
// body, which SetMethodAndBody then turns into the request's method.
void SetRequestOptions(const CurlLib& curl, CURL* e, const HttpRequest& req, const Transfer& t) {
  curl.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // 0: curl's own connect limit.
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(t.limits.connect.count(), 0)));
  // A captured body announced longer than its cap is refused before any of
  // it is read. A HEAD reply's length is not a body that arrives. 0: no cap.
  const bool capped = t.target.sink == nullptr && req.method != "HEAD";
  curl.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(capped ? CaptureCap(t.target) : 0));
  // curl allocates both buffers afresh for every request: the large ones
  // only where a large body may pass.
  // A libcurl before 7.88 takes at most 512 KiB, and refusing a larger size
  // would leave its 16 KiB default.
  if (t.target.sink == nullptr) {
    curl.easy_setopt(e, CURLOPT_BUFFERSIZE, kSmallBuffer);
  } else if (curl.easy_setopt(e, CURLOPT_BUFFERSIZE, kRecvBuffer) != CURLE_OK) {
    curl.easy_setopt(e, CURLOPT_BUFFERSIZE, kOldRecvBufferCap);
  }
  long send_buffer = kSmallBuffer;
  if (req.reader != nullptr) {
    send_buffer = req.content_length < 0 ? kSendBuffer
                                         : static_cast<long>(std::clamp<int64_t>(
                                               req.content_length, kSmallBuffer, kSendBuffer));
  }
  curl.easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, send_buffer);
  // What the last request's method and body left behind. Setting the POST
  // fields makes a POST of them; HTTPGET, last, makes a GET without a body.
  curl.easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl.easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl.easy_setopt(e, CURLOPT_UPLOAD, 0L);
  curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
}

// The method and how the body goes: POST fields or a streamed POST, an
// upload for PUT (and any other method with a body), or no body at all.
void SetMethodAndBody(const CurlLib& curl, CURL* e, const HttpRequest& req, Transfer* t) {
  const int64_t body_len = req.reader != nullptr ? req.content_length : static_cast<int64_t>(req.body.size());
  t->body_len = body_len;
  if (req.method == "HEAD") {
    curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    if (req.reader != nullptr) {
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_len));
    } else {
      // No body is a body of length 0: "Content-Length: 0".
      curl.easy_setopt(e, CURLOPT_POSTFIELDS, req.has_body ? req.body.data() : "");
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.has_body ? req.body.size() : 0));
      // A small body leaves with the headers; what follows is the wait.
      t->body_len = -1;
      t->body_done = true;
    }
  } else if (t->has_body || req.method == "PUT") {
    curl.easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->has_body ? body_len : 0));
    if (req.method != "PUT") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// What a failed exchange reports: the cause our callbacks recorded first,
// else curl's own text. A certificate that does not verify, or trusted
// certificates that cannot be used, are local failures; the rest are lost
// replies.
Status ClassifyFailure(const CurlLib& curl, CURLcode rc, const Transfer& t, const HttpRequest& req,
                       const std::string& errtext) {
  std::string cause;
  if (!t.reader_err.ok()) {
    cause = t.reader_err.message();
  } else if (!t.sink_err.ok()) {
    cause = t.sink_err.message();
  } else if (!t.stall_err.empty()) {
    cause = t.stall_err;
  } else if (rc == CURLE_FILESIZE_EXCEEDED) {
    cause = "reply body longer than " + std::to_string(CaptureCap(t.target)) + " bytes";
  } else if (!errtext.empty()) {
    cause = errtext;
  } else {
    cause = curl.easy_strerror(rc);
  }
  const std::string name = RedactedRequestName(req.method, req.url);
  // The same certificate would fail every later attempt: not a lost reply.
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    return Status::Error(name + ": the TLS certificate of " +
                         std::string(AuthorityHost(UrlAuthority(req.url))) + " does not verify: " + cause);
  }
  if (rc == CURLE_SSL_CACERT_BADFILE) {
    return Status::Error(name + ": cannot use the trusted certificates of ca_file \"" + req.ca_file +
                         "\": " + cause);
  }
  return Status::NoReply(name + ": " + cause);
}

}  // namespace

Status HttpClient::DoOnce(const HttpRequest& req, HttpResponse* resp, HttpBodyTarget target,
                          std::string* location) {
  location->clear();
  *resp = HttpResponse();
  std::string load_error;
  const CurlLib* lib = CurlLibrary(&load_error);
  if (lib == nullptr) {
    return Status::Unsendable(RedactedRequestName(req.method, req.url) + ": " + load_error);
  }
  const CurlLib& curl = *lib;

  if (HasLineBreak(req.host) || HasLineBreak(req.method)) {
    return Status::Unsendable(RedactedRequestName(req.method, req.url) +
                              ": line break in the method or Host");
  }
  SlistPtr connect_to(nullptr, SlistDeleter{lib});
  SlistPtr headers(nullptr, SlistDeleter{lib});
  if (Status st = BuildConnectTo(curl, req, &connect_to); !st.ok()) return st;
  if (Status st = BuildHeaderList(curl, req, &headers); !st.ok()) return st;

  std::unique_ptr<Handle> h = Take();
  if (!h) return Status::NoReply(RedactedRequestName(req.method, req.url) + ": cannot create a curl handle");
  CURL* e = h->easy;
  h->errbuf[0] = '\0';

  Transfer& t = h->t;
  t = Transfer();
  t.req = &req;
  t.resp = resp;
  t.target = target;
  t.limits = req.limits.value_or(limits_);
  // Every wait for the service has an end: a limit left out, or longer than
  // the idle timeout, is the idle timeout.
  for (std::chrono::milliseconds* l : {&t.limits.send_idle, &t.limits.reply_idle}) {
    if (l->count() <= 0 || *l > IdleTimeout()) *l = IdleTimeout();
  }
  t.curl = lib;
  t.easy = e;
  t.has_body = req.reader != nullptr || req.has_body;
  if (req.reader == nullptr) t.bytes = req.body;
  t.last_activity = Clock::now();
  t.window_start = t.last_activity;

  // A handle keeps its options from one request to the next; only another
  // trust store or scheme starts it afresh (curl cannot unset a CA file).
  const bool https = req.url.rfind("https://", 0) == 0;
  if (!h->configured || h->ca_file != req.ca_file || h->https != https) {
    if (h->configured) curl.easy_reset(e);
    SetHandleOptions(curl, e, req.ca_file, https, &t, h->errbuf);
    h->configured = true;
    h->ca_file = req.ca_file;
    h->https = https;
  }
  SetRequestOptions(curl, e, req, t);
  // The lists of the last request go once the handle points at these.
  curl.easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  h->connect_to = std::move(connect_to);
  h->headers = std::move(headers);
  SetMethodAndBody(curl, e, req, &t);

  const CURLcode rc = curl.easy_perform(e);
  long code = 0;
  curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_OK && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)) {
    char* target_url = nullptr;
    curl.easy_getinfo(e, CURLINFO_REDIRECT_URL, &target_url);
    if (target_url != nullptr) *location = target_url;
  }
  Status result = Status::OK();
  if (rc != CURLE_OK) {
    resp->status = 0;
    result = ClassifyFailure(curl, rc, t, req, h->errbuf);
  } else {
    resp->status = static_cast<int>(code);
  }
  // Nothing of this request may be reached through the idle handle.
  t = Transfer();
  Give(std::move(h));
  return result;
}

HttpLimits TimeoutLimits(std::chrono::milliseconds dialTimeout,
                         std::chrono::milliseconds readTimeout,
                         std::chrono::milliseconds writeTimeout) {
  HttpLimits l;
  l.connect = dialTimeout;
  l.reply_idle = readTimeout;
  l.send_idle = writeTimeout;
  return l;
}

std::unique_ptr<HttpClient> NewTimeoutClient(std::chrono::milliseconds dialTimeout,
                                             std::chrono::milliseconds readTimeout,
                                             std::chrono::milliseconds writeTimeout) {
  return std::make_unique<HttpClient>(TimeoutLimits(dialTimeout, readTimeout, writeTimeout));
}

HttpClient& SharedClient() {
  // Never destroyed: part uploads may still be sending while the process
  // exits after an interrupt.
  static HttpClient* client = new HttpClient(HttpLimits{});
  return *client;
}

}  // namespace ostrel
