/*
 * Answers archive requests on the data proxy, from listing and downloads to single and multipart
 * uploads. ServeProxy classifies the request, opens an Exchange for it, lets a leading fault act,
 * checks the request's shape, then its signature, and only then picks a handler. The handlers work
 * on state.storage() and turn a failed Outcome into an error reply. Upload bodies are gathered in
 * a Staging, which a commit call takes over once the body is complete. A download outlives its
 * handler: ServeDownload sets up a DownloadStream that the HTTP library pulls from afterwards.
 */
#include "emulator/proxy_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <memory>

#include "base/ascii.h"
#include "base/utf8.h"
#include "emulator/auth.h"
#include "emulator/exchange.h"
#include "emulator/http_server.h"
#include "emulator/query.h"
#include "service/replies.h"

namespace ostrel::emu {
namespace {

// The most that one call of DownloadStream::Provide reads, however much the library asks for.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kMaxFinishBody = 64 << 20;

// The vault of a Host header: its first label ("v.host:port" gives "v").
std::string VaultOfHost(const std::string& host) {
  // With neither mark present, find_first_of gives npos and the whole host is the vault. An empty
  // host gives an empty vault, which ServeProxy refuses.
  size_t end = host.find_first_of(".:");
  return host.substr(0, end);
}

// Accepts a decimal number only if it fills the whole string: "12x", " 12", "+12" and values
// beyond 64 bits all fail. *v may be written even on failure ("12x" leaves 12 there), so callers
// must go by the result.
bool ParseInt64(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

// Cuts at the first "?" before unescaping, so an escaped %3F stays part of the archive name. The
// two halves decode differently: "+" stays itself in the path but becomes a blank in the query.
bool SplitTarget(const std::string& target, std::string* path, QueryValues* query) {
  size_t q = target.find('?');
  std::string_view raw_path = std::string_view(target).substr(0, q);
  std::string_view raw_query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  query->clear();
  return PathUnescape(raw_path, path) && ParseQuery(raw_query, query);
}

// Gathers what VerifyProxyRequest checks. The resource is built from the unescaped archive name.
// An absent header reads as "", so has_authorization is what tells a missing Authorization from an
// empty one.
ProxyRequestAuth AuthOf(const httplib::Request& req, const RequestRecord& rec, QueryValues query) {
  ProxyRequestAuth a;
  a.method = req.method;
  a.content_md5 = req.get_header_value("Content-MD5");
  a.content_type = req.get_header_value("Content-Type");
  a.date = req.get_header_value("Date");
  a.resource = "/" + rec.vault + "/" + rec.archive;
  a.has_authorization = req.has_header("Authorization");
  a.authorization = req.get_header_value("Authorization");
  for (const auto& [name, value] : req.headers) {
    if (Lower(name).rfind("x-varkel-", 0) == 0) a.varkel_headers.emplace_back(name, value);
  }
  a.query = std::move(query);
  return a;
}

// A single byte range of an archive of `size` bytes from a Range header:
// "bytes=a-b" (b clamped to the end), "bytes=a-", "bytes=-n" (the last n).
// False when the header is not one such range or asks for nothing inside
// the archive.
bool ParseRange(const std::string& header, int64_t size, int64_t* first, int64_t* last) {
  static constexpr std::string_view kUnit = "bytes=";
  std::string_view v = header;
  if (v.substr(0, kUnit.size()) != kUnit) return false;
  v.remove_prefix(kUnit.size());
  if (v.find(',') != std::string_view::npos) return false;  // one range only
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  std::string a(v.substr(0, dash)), b(v.substr(dash + 1));
  int64_t x = 0, y = 0;
  // For an archive of 1000 bytes, "bytes=-300" gives 700 to 999, and "bytes=-5000" gives 0 to 999
  // because the start is held at 0.
  if (a.empty()) {  // suffix: the last b bytes
    if (!ParseInt64(b, &y) || y <= 0 || size == 0) return false;
    *first = std::max<int64_t>(0, size - y);
    *last = size - 1;
    return true;
  }
  // Both ends are inclusive, so the start must lie below size; an empty archive therefore has no
  // valid range. With size 1000, "bytes=900-2000" gives 900 to 999, and "bytes=1000-" fails.
  if (!ParseInt64(a, &x) || x < 0 || x >= size) return false;
  if (b.empty()) {
    y = size - 1;
  } else if (!ParseInt64(b, &y) || y < x) {
    return false;
  }
  *first = x;
  *last = std::min(y, size - 1);
  return true;
}

// Streams bytes [base, base + len) of an object into the reply, applying a
// mid-body drop or stall fault.
struct DownloadStream {
  ObjectReader reader;
  // Position in the object of the body's first byte. The fault offsets below count from the start
  // of the body instead: with base 500 and drop_after 100, object bytes 500 to 599 go out before
  // the drop.
  int64_t base = 0;
  // Body bytes the sink has accepted, reported when the reply is released.
  int64_t sent = 0;
  int64_t drop_after = -1;
  int64_t stall_after = -1;
  std::chrono::milliseconds stall{0};
  int64_t corrupt_at = -1;  // offset in the body of the byte sent inverted
  bool stalled = false;
  std::chrono::milliseconds trickle{0};  // > 0: one byte after each such wait
  ServiceState* state = nullptr;
  // the connection, for its pace on the link
  std::string peer;
  int peer_port = 0;
  int local_port = 0;
  std::string buf;

  explicit DownloadStream(std::shared_ptr<StoredObject> object) : reader(std::move(object)) {}

  // Called by the library again and again with the body offset reached so far; it may send less
  // than `length` and is then asked for the rest. Returning false makes the library give up on the
  // body.
  bool Provide(size_t offset, size_t length, httplib::DataSink& sink) {
    const int64_t off = static_cast<int64_t>(offset);
    int64_t n = static_cast<int64_t>(std::min(length, kReadChunk));
    // The read is cut to end exactly at the drop point, and the call after it fails. With
    // drop_after 100000, the first call sends 100000 bytes instead of a full chunk, and the second
    // returns false.
    if (drop_after >= 0) {
      if (off >= drop_after) return false;
      n = std::min(n, drop_after - off);
    }
    // Works like the drop, but only once: `stalled` is set before the wait, so later calls pass
    // straight through and the body goes on after the pause. A stall_after of 0 waits before the
    // first byte.
    if (stall_after >= 0 && !stalled) {
      if (off >= stall_after) {
        stalled = true;
        if (!state->Sleep(stall)) return false;
      } else {
        n = std::min(n, stall_after - off);
      }
    }
    if (trickle.count() > 0) {
      n = 1;
      if (!state->Sleep(trickle)) return false;
    }
    buf.resize(static_cast<size_t>(n));
    size_t got = 0;
    // The reader may return fewer bytes than asked for, so everything below goes by `got`, not by
    // n. Getting nothing ends the body as a failure, since the reply would otherwise make no
    // progress.
    Status st = reader.ReadAt(base + off, buf.data(), buf.size(), &got);
    if (!st.ok() || got == 0) return false;
    // True only in the call whose bytes include the chosen offset, so a single byte is changed.
    // The XOR flips all its bits: 0x41 becomes 0xbe. The default of -1 lies below any offset and
    // never matches.
    if (corrupt_at >= off && corrupt_at < off + static_cast<int64_t>(got)) {
      buf[static_cast<size_t>(corrupt_at - off)] ^= '\xff';
    }
    // Over a paced link the bytes go out in slices, each once the link has
    // had the time to carry it, so the peer's last byte is as late as it
    // would be; a slice is counted before it leaves, so the link's counters
    // never lag behind what a peer has received.
    Link& link = state->link();
    for (size_t at = 0; at < got;) {
      const size_t k = std::min(got - at, link.slice());
      if (!link.Sent(peer, peer_port, local_port, k)) return false;
      if (!sink.write(buf.data() + at, k)) return false;
      sent += static_cast<int64_t>(k);
      at += k;
    }
    return true;
  }
};

// The stored archive's ETag in the reply's Etag header (quoted), as a put
// or finish reply carries it; left out or naming other content under the
// faults omit_etag and bad_etag.
void SetEtagHeader(Exchange& ex, const std::string& hash) {
  if (ex.HasFault(Fault::Action::kOmitEtag)) return;
  const std::string named = ex.HasFault(Fault::Action::kBadEtag) ? OtherContentEtag(hash) : hash;
  ex.res().set_header("Etag", "\"" + named + "\"");
}

// Serves whole downloads, block downloads and size probes alike. For HEAD the library sends the
// headers, with the length, and does not pull the body.
void ServeDownload(Exchange& ex, const RequestRecord& rec) {
  ServiceState& state = ex.state();
  ArchiveInfo info;
  std::shared_ptr<StoredObject> object;
  Outcome o = state.storage().FindArchive(rec.vault, rec.archive, &info, &object);
  if (!o.ok()) return ex.ReplyError(o.code, o.message);
  const std::string type = info.MimeType.empty() ? "application/octet-stream" : info.MimeType;
  const int64_t size = object->size();
  httplib::Response& res = ex.res();

  int64_t first = 0, last = size - 1;
  int status = 200;
  // Only a GET with a Range header is of this kind; a probe ignores Range. Under the ignore_range
  // fault the client gets the whole archive with status 200 instead of 206.
  if (rec.kind == Kind::kBlockDownload && !ex.HasFault(Fault::Action::kIgnoreRange)) {
    if (!ParseRange(ex.req().get_header_value("Range"), size, &first, &last)) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return ex.ReplyError(416, "range not satisfiable: " + ex.req().get_header_value("Range") +
                                    " of an archive of " + std::to_string(size) + " bytes");
    }
    status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
  }
  // Inclusive bounds: 0 to 99 is 100 bytes. Only an empty archive sent whole gets to zero here
  // (last is then -1), as ParseRange never accepts an empty range. It is answered at once, without
  // a stream.
  const int64_t len = last - first + 1;
  if (len <= 0) return ex.Reply(status, "", type);

  // Shared by the callbacks below, which the library runs after this function has returned; the
  // last of them to go frees it.
  auto stream = std::make_shared<DownloadStream>(object);
  stream->base = first;
  stream->state = &state;
  stream->peer = ex.req().remote_addr;
  stream->peer_port = ex.req().remote_port;
  stream->local_port = ex.req().local_port;
  // A negative after_bytes leaves both markers at -1, so neither a drop nor a stall acts within
  // the body.
  if (const auto& f = ex.fault(); f && f->after_bytes >= 0) {
    if (f->action == Fault::Action::kDrop) stream->drop_after = f->after_bytes;
    if (f->action == Fault::Action::kStall) {
      stream->stall_after = f->after_bytes;
      stream->stall = f->stall;
    }
  }
  if (ex.HasFault(Fault::Action::kTrickle)) stream->trickle = ex.fault()->stall;
  if (ex.HasFault(Fault::Action::kCorrupt)) {
    // Held within the body so that some byte is always hit: for 1000 bytes, -1 becomes 0 and 5000
    // becomes 999.
    stream->corrupt_at = std::min(std::max<int64_t>(ex.fault()->after_bytes, 0), len - 1);
  }
  res.set_header("Accept-Ranges", "bytes");
  if (ex.HasFault(Fault::Action::kTruncate)) {
    // No length to tell the client: the body just ends, early.
    const int64_t keep = std::clamp<int64_t>(ex.fault()->after_bytes, 0, len);
    auto done = ex.StreamedReply(status);
    // Kept as a pointer for the release callback, so the request must still exist when the library
    // releases the reply.
    const httplib::Request* req = &ex.req();
    res.set_content_provider(
        type,
        [stream, keep](size_t offset, httplib::DataSink& sink) {
          if (static_cast<int64_t>(offset) >= keep) {
            sink.done();
            return true;
          }
          // Borrows the drop marker to make Provide stop its read at `keep`. The drop itself never
          // fires, since the check above ends the body first, and as a success rather than a
          // failure.
          stream->drop_after = keep;
          return stream->Provide(offset, kReadChunk, sink);
        },
        // The reply is written: closing the connection ends its body.
        [stream, done, req](bool) {
          HttpServer::CutConnection(*req);
          done(stream->sent);
        });
    return;
  }
  auto done = ex.StreamedReply(status);
  res.set_content_provider(
      static_cast<size_t>(len), type,
      [stream](size_t offset, size_t length, httplib::DataSink& sink) {
        return stream->Provide(offset, length, sink);
      },
      [stream, done](bool) { done(stream->sent); });
}

// Answers one page of a vault's archives, with NextMarker from storage for fetching the next. A
// missing parameter reads as "", so Prefix and Marker may be left out, but Limit may not.
void ServeList(Exchange& ex, const RequestRecord& rec, const QueryValues& query) {
  ServiceState& state = ex.state();
  auto get = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  int64_t limit = 0;
  if (!ParseInt64(get("Limit"), &limit) || limit < 1) {
    return ex.ReplyError(400, "invalid Limit: " + get("Limit"));
  }
  // A Limit above the configured page size is lowered without an error, so a client can get fewer
  // entries than it asked for.
  limit = std::min(limit, state.options().max_list_page);
  GetArchiveListRetMessage m;
  VaultInfo vault;
  Outcome o = state.storage().ListArchives(rec.vault, get("Prefix"), get("Marker"), limit, &vault,
                                           &m.DataSet, &m.NextMarker);
  if (!o.ok()) return ex.ReplyError(o.code, o.message);
  m.SessionId = ex.session_id();
  m.VaultName = vault.VaultName;
  m.VaultId = vault.VaultId;
  ex.ReplyJson(200, ReplyJSON(m));
}

// The vault and name are put to storage before the body is read. Bytes then collect in the
// staging, and CommitPut takes it over only once the whole body has arrived and been written; each
// earlier return drops it uncommitted.
void ServeSinglePut(Exchange& ex, const RequestRecord& rec) {
  ServiceState& state = ex.state();
  const std::string type = ex.req().get_header_value("Content-Type");
  if (!ValidUtf8(type)) return ex.ReplyError(400, "Content-Type is not valid UTF-8");
  std::unique_ptr<Staging> staging;
  Outcome o = state.storage().BeginPut(rec.vault, rec.archive, &staging);
  if (!o.ok()) return ex.ReplyError(o.code, o.message);
  Status written;
  // Keep reading after a write error so the connection stays in step.
  if (!ex.ReadBody([&](const char* d, size_t n) {
        if (written.ok()) written = staging->Append(d, n);
        return true;
      })) {
    return;  // the body did not arrive: nothing to answer
  }
  if (!written.ok()) return ex.ReplyError(500, written.message());
  ArchiveInfo info;
  o = state.storage().CommitPut(rec.vault, rec.archive, type, std::move(staging), &info);
  if (!o.ok()) return ex.ReplyError(o.code, o.message);
  SetEtagHeader(ex, info.Hash);
  PutArchiveRetMessage m;
  m.SessionId = ex.session_id();
  ex.ReplyJson(200, ReplyJSON(static_cast<const ProxyMessage&>(m)));
}

// Opens a multipart upload. The block size told to the client here is the same limit that
// ServePart enforces.
void ServeInit(Exchange& ex, const RequestRecord& rec) {
  MinitRetMessage m;
  Outcome o = ex.state().storage().InitUpload(rec.vault, rec.archive, &m.UploadId);
  if (!o.ok()) return ex.ReplyError(o.code, o.message);
  m.SessionId = ex.session_id();
  m.BlkSize = kBlkSize;
  m.Vault = rec.vault;
  ex.ReplyJson(200, ReplyJSON(m));
}

// Stores one part of an open upload. Part numbers start at 0; a missing, malformed or negative one
// is refused before storage is asked.
void ServePart(Exchange& ex, const RequestRecord& rec, const QueryValues& query) {
  ServiceState& state = ex.state();
  auto up = query.find("uploadId");
  auto pn = query.find("partNumber");
  int64_t part = -1;
  if (pn == query.end() || !ParseInt64(pn->second, &part) || part < 0) {
    return ex.ReplyError(400, "invalid partNumber: " + (pn == query.end() ? "" : pn->second));
  }
  if (up == query.end() || up->second.empty()) return ex.ReplyError(400, "missing uploadId");
  // Refuses an oversized part before any of its body is read. Without a usable Content-Length this
  // check is skipped, and the count of received bytes below decides.
  int64_t declared = 0;
  if (ParseInt64(ex.req().get_header_value("Content-Length"), &declared) && declared > kBlkSize) {
    return ex.ReplyError(400, "part of " + std::to_string(declared) +
                                  " bytes is larger than the block size " + std::to_string(kBlkSize));
  }
  std::unique_ptr<Staging> staging;
  Outcome o = state.storage().BeginPart(up->second, rec.vault, rec.archive, part, &staging);
  if (!o.ok()) return ex.ReplyError(o.code, o.message);
  Status written;
  int64_t received = 0;
  if (!ex.ReadBody([&](const char* d, size_t n) {
        received += static_cast<int64_t>(n);
        // Past the limit the bytes are still read and counted but no longer stored, so the
        // connection stays in step and the error can name the full size.
        if (written.ok() && received <= kBlkSize) written = staging->Append(d, n);
        return true;
      })) {
    return;
  }
  if (received > kBlkSize) {
    return ex.ReplyError(400, "part of " + std::to_string(received) +
                                  " bytes is larger than the block size " + std::to_string(kBlkSize));
  }
  if (!written.ok()) return ex.ReplyError(500, written.message());
  std::string etag;
  o = state.storage().CommitPart(up->second, part, std::move(staging), &etag);
  if (!o.ok()) return ex.ReplyError(o.code, o.message);
  if (!ex.HasFault(Fault::Action::kOmitEtag)) ex.res().set_header("Etag", "\"" + etag + "\"");
  MultiUploadRetMessage m;
  m.SessionId = ex.session_id();
  ex.ReplyJson(200, ReplyJSON(static_cast<const ProxyMessage&>(m)));
}

// Joins the uploaded parts into an archive. The body is the comma-separated list of part ETags,
// passed to storage in the order given.
void ServeFinish(Exchange& ex, const RequestRecord& rec, const QueryValues& query) {
  ServiceState& state = ex.state();
  // at() throws on a missing name; ClassifyProxyRequest yields kFinish only when uploadId is
  // present.
  const std::string upload_id = query.at("uploadId");
  const std::string type = ex.req().get_header_value("Content-Type");
  if (!ValidUtf8(type)) return ex.ReplyError(400, "Content-Type is not valid UTF-8");
  std::string body;
  bool too_long = false;
  if (!ex.ReadBody([&](const char* d, size_t n) {
        // Once set, too_long stays set, so a later small chunk cannot be appended after a gap. The
        // rest of the body is read and thrown away.
        if (body.size() + n > kMaxFinishBody) too_long = true;
        if (!too_long) body.append(d, n);
        return true;
      })) {
    return;
  }
  if (too_long) return ex.ReplyError(400, "finish body is longer than 64 MiB");
  std::vector<std::string> etags;
  // "a,b" gives two ETags and "a," gives "a" and an empty one. An empty body gives no ETags at
  // all, where the loop alone would give one empty one.
  if (!body.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = body.find(',', start);
      etags.push_back(body.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  ArchiveInfo info;
  Outcome o = state.storage().FinishUpload(upload_id, rec.vault, rec.archive, etags, type, &info);
  if (!o.ok()) return ex.ReplyError(o.code, o.message);
  SetEtagHeader(ex, info.Hash);
  FinishRetMessage m;
  m.SessionId = ex.session_id();
  // Under bad_etag the message names other content, as the header does. Under omit_etag only the
  // header is left out, and the message still carries the real ETag.
  m.Etag = ex.HasFault(Fault::Action::kBadEtag) ? OtherContentEtag(info.Hash) : info.Hash;
  m.Vault = rec.vault;
  m.Archive = rec.archive;
  m.ArchiveSize = info.Size;
  ex.ReplyJson(200, ReplyJSON(m));
}

}  // namespace

// Fills in method, target, headers and vault before parsing, so a request with a malformed target
// is still recorded with them.
bool ClassifyProxyRequest(const httplib::Request& req, RequestRecord* rec) {
  rec->method = req.method;
  rec->target = req.target;
  rec->headers = ReceivedHeaders(req);
  rec->vault = VaultOfHost(req.get_header_value("Host"));
  rec->kind = Kind::kOther;
  std::string path;
  QueryValues query;
  if (!SplitTarget(req.target, &path, &query)) return false;
  // Only the first character goes: "/a/b" gives "a/b" and "//x" gives "/x".
  rec->archive = path.empty() ? path : path.substr(1);
  auto has = [&](const char* k) { return query.count(k) > 0; };
  const std::string& m = req.method;
  // The order of the tests decides when several names are present: uploads wins over uploadId, and
  // uploadId over activate. A list counts only at the path "/".
  if (m == "POST") {
    if (path == "/" && has("list")) {
      rec->kind = Kind::kList;
    } else if (has("uploads")) {
      rec->kind = Kind::kInit;
    } else if (has("uploadId")) {
      rec->kind = Kind::kFinish;
    } else if (has("activate")) {
      rec->kind = Kind::kActivate;
    }
  } else if (m == "PUT") {
    // Either parameter alone makes it a part, so a half-formed part upload is refused by ServePart
    // with a reason instead of being stored as a whole archive.
    if (has("partNumber") || has("uploadId")) {
      rec->kind = Kind::kPart;
      int64_t part = -1;
      if (has("partNumber") && ParseInt64(query["partNumber"], &part)) rec->part = part;
    } else {
      rec->kind = Kind::kSinglePut;
    }
  } else if (m == "DELETE") {
    rec->kind = Kind::kDelete;
  } else if (m == "GET") {
    rec->kind = req.has_header("Range") ? Kind::kBlockDownload : Kind::kDownload;
  } else if (m == "HEAD") {
    rec->kind = Kind::kProbe;
  }
  return true;
}

void ServeProxy(ServiceState& state, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
  // The library would cut the reply to the Range on its own, unchecked;
  // ranges are answered here, validated.
  const_cast<httplib::Request&>(req).ranges.clear();

  RequestRecord rec;
  const bool parsed = ClassifyProxyRequest(req, &rec);
  Exchange ex(state, req, res, reader, rec, /*proxy=*/true);
  // Comes before all checks, so a fault can hit a request that would be refused; true means the
  // request has been dealt with.
  if (ex.ApplyLeadingFault()) return;
  if (!parsed) return ex.ReplyError(400, "malformed request target");
  if (rec.kind == Kind::kOther) return ex.ReplyError(400, "unknown operation: " + req.method);
  if (rec.vault.empty()) return ex.ReplyError(400, "no vault in the Host header");
  if (rec.kind != Kind::kList && rec.archive.empty()) return ex.ReplyError(400, "no archive name in the path");

  std::string path;
  QueryValues query;
  // Cannot fail here, as the same target already parsed during classification.
  SplitTarget(req.target, &path, &query);
  Status auth = VerifyProxyRequest(AuthOf(req, rec, query), state.account(),
                                   static_cast<int64_t>(std::time(nullptr)));
  if (!auth.ok()) return ex.ReplyError(403, auth.message());

  switch (rec.kind) {
    case Kind::kList:
      return ServeList(ex, rec, query);
    case Kind::kActivate: {
      // Activation only checks that the archive exists; no storage state is changed by this
      // handler.
      Outcome o = state.storage().FindArchive(rec.vault, rec.archive, nullptr, nullptr);
      if (!o.ok()) return ex.ReplyError(o.code, o.message);
      ActivateArchiveRetMessage m;
      m.SessionId = ex.session_id();
      return ex.ReplyJson(200, ReplyJSON(static_cast<const ProxyMessage&>(m)));
    }
    case Kind::kDelete: {
      Outcome o = state.storage().DeleteArchive(rec.vault, rec.archive);
      if (!o.ok()) return ex.ReplyError(o.code, o.message);
      return ex.ReplyEmpty(204);
    }
    case Kind::kDownload:
    case Kind::kBlockDownload:
    case Kind::kProbe:
      return ServeDownload(ex, rec);
    case Kind::kSinglePut:
      return ServeSinglePut(ex, rec);
    case Kind::kInit:
      return ServeInit(ex, rec);
    case Kind::kPart:
      return ServePart(ex, rec, query);
    case Kind::kFinish:
      return ServeFinish(ex, rec, query);
    // kOther was answered above, and ClassifyProxyRequest never yields the management or control
    // kinds.
    default:
      return ex.ReplyError(400, "unknown operation: " + req.method);
  }
}

}  // namespace ostrel::emu
