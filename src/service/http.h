// The program's one HTTP/1.1 layer, on libcurl. Nothing else in the program
// calls curl. A request has a method, a URL, an explicit Host, headers and a
// body (none, bytes, or streamed from a BodyReader); a response gives the
// status, the headers and the body, captured or streamed into a BodySink.
//
// Clients differ only in their time limits (HttpLimits):
//   TimeoutLimits(5s, 300s, 300s)     listing, activate/delete
//   TimeoutLimits(5s, -1, 300s)       single-request upload (the reply is
//                                     still awaited at most IdleTimeout())
//   SharedClient()                    every proxy request: no limits of its
//                                     own; the requests above carry those
//                                     limits, multipart start, parts and
//                                     finish (5s, 300s, 300s), as request
//                                     limits; connections kept alive and
//                                     reused, so a tree of small files pays
//                                     one handshake per worker, not per file
//   NewTimeoutClient(...)             a client of its own with those limits
//                                     (its connection closed with it)
// Limits bound inactivity, never a whole transfer: a large body may take any
// time as long as bytes keep moving. No wait is without an end: a limit of
// zero or less, or longer than IdleTimeout(), is IdleTimeout() (300 s).
//
// Thread safety: an HttpClient serves any number of threads at once. It keeps
// a small pool of curl handles; a request takes one (with its live
// connections) and gives it back, so consecutive requests of a thread, or of
// a pool of workers, reuse their connections.
//
// A transport failure (connect refused or timed out, a stall past a limit, a
// broken connection, a reader or sink failure) is a Status of the no-reply
// kind (IsNoReply) whose text names the method, the URL without its query
// (signed URLs carry credentials) and the cause; there is then no response.
// A request that can never be made as it stands (libcurl missing, a line
// break in a header, the method or the Host, an unusable connect address)
// is of the unsendable kind (IsUnsendable), named the same way; nothing was
// sent and another attempt would fail alike, so it is not retried.
// Over TLS the server's certificate and host name are always verified; a
// certificate that does not verify, or a ca_file that cannot be used, is a
// local failure (Status::Error, not retried: another attempt would meet the
// same certificate) naming the host and the reason, and nothing has been sent.
// Redirects of an https request go to https URLs only.
// The client never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/body_stream.h"
#include "base/status.h"

namespace ostrel {

// Header fields in order of arrival or insertion; names compare without
// regard to case. Cheap to copy.
class HttpHeaders {
 public:
  // Appends a field. An empty value is sent as an empty field ("Name:").
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Removes every field of that name.
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Time limits of a client; a duration of zero or less disables that limit.
struct HttpLimits {
  // Setting up the TCP (and TLS) connection.
  std::chrono::milliseconds connect{0};
  // Inactivity while the request body is being sent.
  std::chrono::milliseconds send_idle{0};
  // Inactivity from the end of sending until the reply headers arrive (the
  // reply-header limit), and between reads of the reply body.
  std::chrono::milliseconds reply_idle{0};
  // The floor under a moving transfer: while the request body is sent, and
  // from the reply's first header on, bytes must move at LowSpeedLimit()
  // bytes per second or more over every LowSpeedTime(), or the request
  // fails as no reply ("slower than N bytes/s for T"). A silence is the
  // idle limits' (the wait for the reply after the body is not floored: the
  // service may take long to store an archive). False: no floor, for a
  // transfer that our own speed limit holds back on purpose.
  bool speed_floor = true;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, ...
  std::string url;             // http:// or https://, path and query already encoded
  // Sent as the Host header when not empty (the vault's host while the URL
  // names the proxy by address).
  std::string host;
  // "address:port" (an IPv6 address in brackets) the connection goes to in
  // place of the URL's host and port, which then only name the server: over
  // TLS the certificate is checked against the URL's host name, also sent as
  // SNI. Redirects to another host or port are not affected. Empty: the
  // URL's host is resolved and connected to.
  std::string connect_to;
  // PEM file of the certificates trusted for https URLs, in place of the
  // system's store; empty: the system's store.
  std::string ca_file;
  // Further headers. Content-Type is sent only when given (also empty);
  // curl's own defaults (a form Content-Type on POST, "Expect:
  // 100-continue") are never sent.
  HttpHeaders headers;

  // Body: `reader` when set (streamed), else `body` when has_body, else none.
  // A POST or PUT without a body is sent with Content-Length: 0.
  bool has_body = false;
  std::string body;
  BodyReader* reader = nullptr;  // not owned; must outlive Do()
  // Length of the streamed body; -1 sends it chunked. The reader must yield
  // exactly this many bytes.
  int64_t content_length = -1;

  // Replaces the client's limits for this request only.
  std::optional<HttpLimits> limits;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final reply (after redirects)
  // The body when it was not streamed into a sink (see HttpClient::Do).
  std::string body;
  // Bytes of the body received (captured or streamed).
  int64_t body_bytes = 0;
};

// Where and how much of a reply body to take.
struct HttpBodyTarget {
  // A 2xx reply's body is written here; any other reply's body is captured in
  // HttpResponse::body so that a failure reply can be decoded. nullptr
  // captures every body. Not owned; must outlive Do().
  BodySink* sink = nullptr;
  // Most bytes taken into `sink` (or captured, without a sink); more is a
  // transport failure "reply body longer than N bytes". -1: no cap. A failure
  // reply captured beside a sink is capped at 1 MiB.
  int64_t max_bytes = -1;
  // When > 0, only a reply of exactly this status counts as successful here:
  // any other reply's body is captured instead of reaching `sink` (a
  // download that must not touch its file on a 206 or 204).
  int sink_status = 0;
};

class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and fills *resp. Non-OK on a transport failure, a request
  // that cannot be made and a certificate or ca_file that does not verify
  // (a local failure); any HTTP status, 4xx and 5xx included, is a
  // response. Redirects are followed
  // (at most 10); each request of a redirect carries its own target's Host,
  // and Host, Authorization, Cookie and connect_to are not taken to another
  // scheme, host or port. A 303, and a 301 or 302 of a POST, continue as a
  // GET without a body; a streamed body is not sent twice (a failure).
  // Without a target the whole body is captured in resp->body, up to
  // kMaxReplyBytes (64 MiB): a longer one, announced or counted, is a
  // transport failure "reply body longer than N bytes".
  Status Do(const HttpRequest& req, HttpResponse* resp, HttpBodyTarget target = {});

  const HttpLimits& limits() const { return limits_; }

 private:
  struct Handle;
  // One exchange, without following a redirect: *location is the target of
  // a 3xx reply that names one, empty otherwise.
  Status DoOnce(const HttpRequest& req, HttpResponse* resp, HttpBodyTarget target,
                std::string* location);
  std::unique_ptr<Handle> Take();
  void Give(std::unique_ptr<Handle> h);

  const HttpLimits limits_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

// A client for one request of a proxy operation (the Part's TimeoutClient):
// connect within dialTimeout, every stretch of the upload within
// writeTimeout, the reply headers and every stretch of the reply body within
// readTimeout; zero or less disables a limit. Its connection is closed when
// it is destroyed.
std::unique_ptr<HttpClient> NewTimeoutClient(std::chrono::milliseconds dialTimeout,
                                             std::chrono::milliseconds readTimeout,
                                             std::chrono::milliseconds writeTimeout);

// The limits of a TimeoutClient (dialTimeout, readTimeout, writeTimeout as
// NewTimeoutClient takes them), for HttpRequest::limits on the shared client.
HttpLimits TimeoutLimits(std::chrono::milliseconds dialTimeout,
                         std::chrono::milliseconds readTimeout,
                         std::chrono::milliseconds writeTimeout);

// The process-wide `client`: no time limits, connections reused, safe for
// concurrent requests. Created on first use, lives until the process ends.
HttpClient& SharedClient();

// The longest silence any request waits through, while sending and while
// waiting for or reading the reply: 300 s, or the environment variable
// OSTREL_IDLE_TIMEOUT_MS (milliseconds, 1 to 300000; other values are
// ignored), read once. Tests shorten it.
std::chrono::milliseconds IdleTimeout();

// The speed floor of every request (HttpLimits::speed_floor): 1024 bytes
// per second over 60 s, or the environment variables
// OSTREL_LOW_SPEED_LIMIT (bytes per second, 0 to 1073741824; 0: no floor)
// and OSTREL_LOW_SPEED_TIME_MS (milliseconds, 1 to 3600000); other values
// are ignored. Read once. Tests shorten the time.
int64_t LowSpeedLimit();
std::chrono::milliseconds LowSpeedTime();

// Initialises libcurl once; main calls it before starting any thread.
// Every HttpClient calls it too, so tests need not.
void HttpGlobalInit();

// "METHOD \"scheme://host/path\"" without the query, the form transport
// errors start with; usable by callers that report a request themselves.
std::string RedactedRequestName(std::string_view method, std::string_view url);

}  // namespace ostrel
