// The emulator driven over HTTP with requests signed by hand in this file
// (OpenSSL directly, not the tool's signing code), and the e2e harness
// itself.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"
#include "local/etag.h"

namespace ostrel::e2e {
namespace {

using nlohmann::json;
using emu::Fault;
using emu::Kind;

// Four mebibytes, the size of every part but the last. The multipart test requires the emulator to
// name the same number as BlkSize, and the tests below cut their content at multiples of it.
constexpr int64_t kBlk = 4194304;

// Base64 with padding. Every started group of three bytes gives four characters, so a 20-byte
// SHA-1 MAC becomes 4 * (22 / 3) = 28 characters.
std::string B64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL behind the last character. It lands on the string's own
  // terminator, so the size above needs no extra byte and out.size() is the exact encoded length.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  return out;
}

// The proxy signature: HMAC-SHA1 over method, MD5, type, date, resource.
std::string ProxySig(const std::string& method, const std::string& type, const std::string& resource,
                     const std::string& key = emu::kDefaultPrivateKey) {
  // The fields are joined by newlines, and the MD5 and date fields stay empty, which gives the
  // double newlines. A PUT of text/plain to x in vault v signs "PUT\n\ntext/plain\n\n/v/x". The
  // resource is the raw archive name, not the escaped path.
  const std::string text = method + "\n\n" + type + "\n\n" + resource;
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return B64(mac, len);
}

// The result has the form "Varkel <public key>:<base64 MAC>". The type must equal the Content-Type
// that is sent, or be empty when none is sent, because it is part of the signed text.
std::string AuthHeader(const std::string& method, const std::string& type, const std::string& resource) {
  return std::string("Varkel ") + emu::kDefaultPublicKey + ":" + ProxySig(method, type, resource);
}

// Covers just the three base64 characters that have a meaning of their own in a query string:
// plus, slash and equals. Anything else passes through unchanged, so this is not a general URL
// encoder.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

// The signed-URL query: Expires (when given), Signature, VarkelPublicKey.
std::string SignedQuery(const std::string& method, const std::string& resource, int64_t expires = 0) {
  std::string q;
  // With expires at 0 or below the parameter is left out altogether and the URL carries no time
  // limit. Otherwise it is an absolute Unix time in seconds.
  if (expires > 0) q = "Expires=" + std::to_string(expires) + "&";
  // The type is signed as empty, so a URL made here fits a request without a Content-Type. The
  // method is signed too: a URL made for HEAD is refused for GET.
  return q + "Signature=" + Escape(ProxySig(method, "", resource)) +
         "&VarkelPublicKey=" + emu::kDefaultPublicKey;
}

// A signed management query for `params` (names without escapes needed).
std::string ApiQuery(std::map<std::string, std::string> params) {
  // The public key takes part in the signature, so it has to be in the map before the text is
  // built. The parameter is taken by value, which leaves the caller's map as it was.
  params["PublicKey"] = emu::kDefaultPublicKey;
  std::string text;
  // std::map iterates in key order, and that order is part of the signature. Action=DescribeVault
  // with VaultName=w gives "ActionDescribeVaultPublicKey<key>VaultNamew", and then the private key
  // is appended. An empty value still adds its name.
  for (const auto& [k, v] : params) text += k + v;
  text += emu::kDefaultPrivateKey;
  unsigned char md[20];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string sig;
  // Lowercase hex, high nibble first: the byte 0x3f becomes "3f", and the 20-byte digest becomes
  // 40 characters.
  for (unsigned i = 0; i < len; ++i) {
    sig += kHex[md[i] >> 4];
    sig += kHex[md[i] & 15];
  }
  // Added only after the digest is taken, since the signature cannot cover itself.
  params["Signature"] = sig;
  std::string q;
  // Values go into the query unescaped, so a value holding & or % or a space would reach the
  // server as something other than what was signed.
  for (const auto& [k, v] : params) q += (q.empty() ? "" : "&") + k + "=" + v;
  return q;
}

// A plain copy of what a test needs from a response, so that a transport error and an HTTP error
// can be checked through the same field.
struct Reply {
  int status = 0;  // 0: no reply (transport error)
  std::string body;
  httplib::Headers headers;
  // The lookup ignores case, as httplib::Headers does. An absent header gives the empty string, so
  // a test that must tell absent from empty looks in headers directly.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // With exceptions switched off, a body that is not JSON yields a discarded value instead of
  // throwing here. Calling value() on that result does throw, which gtest reports as a failure of
  // the test.
  json Json() const { return json::parse(body, nullptr, false); }
};

// Fixture for tests that speak to the emulator directly. Proxy and Fetch sign for vault "v" and go
// to the proxy port, Api signs for the management port, and all of them end in Call. A request to
// another vault, or with deliberately wrong credentials, has to use Call with its own headers.
class EmulatorTest : public E2ETest {
 protected:
  // A cap of three lets the list test overflow a page with only six archives. Derived fixtures
  // that override this must call it, or they lose the cap.
  void ConfigureEmulator(emu::Options* o) override { o->max_list_page = 3; }

  void SetUp() override {
    E2ETest::SetUp();
    // Proxy and Fetch have this vault's name built in, so it must exist before a test body runs.
    // It is created in process, not over HTTP, and so uses none of the wide-area link that some
    // derived fixtures set up.
    ASSERT_TRUE(emulator().CreateVault("v").ok());
  }

  // Sends one request over a connection of its own, since the client lives only for this call. The
  // handshake counts in the wide-area tests rest on that. Headers are sent as given, so signing is
  // the caller's job.
  Reply Call(int port, const std::string& method, const std::string& target,
             httplib::Headers headers, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", port);
    // Targets arrive here already escaped, and the tests compare them with what the server logged.
    // Without this the client would apply its own encoding to them.
    cli.set_url_encode(false);
    cli.set_read_timeout(30, 0);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = std::move(headers);
    req.body = body;
    auto res = cli.send(req);
    Reply r;
    // No response object means that the connection failed or closed early. Status stays 0, and any
    // part of a body that had arrived is lost, which is why the cut-off download test drives a
    // client itself.
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    return r;
  }

  // A data-proxy request for vault "v", signed in the Authorization header.
  Reply Proxy(const std::string& method, const std::string& target, const std::string& archive,
              const std::string& body = "", const std::string& type = "",
              httplib::Headers extra = {}) {
    extra.emplace("Host", emu::Emulator::VaultHost("v"));
    // The signature covers the unescaped archive name while the target holds the escaped path. For
    // "/p%20q" the archive is "p q" and the resource "/v/p q". A list call passes an empty archive
    // and signs "/v/".
    extra.emplace("Authorization", AuthHeader(method, type, "/v/" + archive));
    // An empty type was signed as empty, so no header may be sent for it; the two have to agree.
    if (!type.empty()) extra.emplace("Content-Type", type);
    return Call(emulator().proxy_port(), method, target, std::move(extra), body);
  }

  // A GET or HEAD by signed URL.
  Reply Fetch(const std::string& method, const std::string& path, const std::string& archive,
              httplib::Headers extra = {}) {
    extra.emplace("Host", emu::Emulator::VaultHost("v"));
    // The query starts with "?" here, so path must not bring a query of its own. Range or a second
    // set of credentials comes in through extra.
    return Call(emulator().proxy_port(), method, path + "?" + SignedQuery(method, "/v/" + archive),
                std::move(extra));
  }

  Reply Api(const std::map<std::string, std::string>& params) {
    return Call(emulator().api_port(), "GET", "/?" + ApiQuery(params), {});
  }

  // Starts a multipart upload and returns its id, which PutPart and the finish request then carry
  // in their query.
  std::string InitUpload(const std::string& path, const std::string& archive) {
    Reply r = Proxy("POST", path + "?uploads=", archive);
    // EXPECT and not ASSERT, because gtest's fatal assertions only work in functions returning
    // void. A refused request is therefore reported, and the caller goes on with whatever id the
    // reply held.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("UploadId", "");
  }

  // Part numbers start at 0. The part's ETag comes back in the Etag header, and the caller must
  // keep it for the finish request.
  Reply PutPart(const std::string& path, const std::string& archive, const std::string& id,
                int64_t n, const std::string& bytes) {
    return Proxy("PUT", path + "?partNumber=" + std::to_string(n) + "&uploadId=" + id, archive,
                 bytes, "application/octet-stream");
  }

  std::string Read(const std::string& path) { return ReadFile(path); }
};

// Etag headers carry the value in double quotes, while JSON bodies and the Hash field hold it
// bare. Stripping the quotes makes the two comparable; a bare or empty string comes back
// unchanged.
std::string Unquote(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

TEST_F(EmulatorTest, MultipartUploadThenProbeRangesAndWholeDownloadAreByteExact) {
  // The size is 8388608 + 2097152 + 123 = 10485883 bytes, so there are two full parts and a last
  // one of 2097275. A length that is no multiple of the block size exposes mistakes at the tail.
  const std::string file = MakeRandomFile("big.bin", 2 * kBlk + 2097152 + 123, 7);
  const std::string content = Read(file);
  // The space and the question mark have to be escaped in the path but signed raw. An unescaped
  // question mark would also cut the name off and start the query.
  const std::string archive = "big file?.bin", path = "/big%20file%3F.bin";

  Reply init = Proxy("POST", path + "?uploads=", archive);
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_FALSE(init.Header("X-SessionId").empty());
  const std::string id = init.Json().value("UploadId", "");
  EXPECT_EQ(init.Json().value("BlkSize", 0), kBlk);
  EXPECT_EQ(init.Json().value("Vault", ""), "v");

  std::string etags[3];
  for (int64_t n : {2, 0, 1}) {  // out of order
    // substr stops at the end of the content, so part 2 comes out short without a special case.
    Reply part = PutPart(path, archive, id, n, content.substr(static_cast<size_t>(n * kBlk), kBlk));
    ASSERT_EQ(part.status, 200) << part.body;
    etags[n] = part.Header("Etag");
    EXPECT_EQ(etags[n].front(), '"');
  }
  // The finish body lists the ETags in part order, separated by commas, whatever order the parts
  // arrived in. That is why they were stored by part number above.
  Reply fin = Proxy("POST", path + "?uploadId=" + id, archive,
                    Unquote(etags[0]) + "," + Unquote(etags[1]) + "," + Unquote(etags[2]),
                    "application/octet-stream");
  ASSERT_EQ(fin.status, 200) << fin.body;
  std::string want;
  // The expected value is computed from the whole local file, which shows that the finish yields
  // the ETag of the joined content and not of any one part.
  ASSERT_TRUE(Etag(file, &want).ok());
  EXPECT_EQ(fin.Header("Etag"), "\"" + want + "\"");
  EXPECT_EQ(fin.Json().value("Etag", ""), want);
  // The type of the default picks the type that value() converts to, so int64_t{0} keeps the size
  // in 64 bits.
  EXPECT_EQ(fin.Json().value("ArchiveSize", int64_t{0}), static_cast<int64_t>(content.size()));
  EXPECT_EQ(fin.Json().value("Archive", ""), archive);
  EXPECT_TRUE(emulator().OpenUploads().empty());

  // The probe sends both the signed URL and the Authorization header.
  Reply head = Fetch("HEAD", path, archive, {{"Authorization", AuthHeader("HEAD", "", "/v/" + archive)}});
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size()));

  const int64_t size = static_cast<int64_t>(content.size());
  struct Case {
    std::string range;
    int64_t first, last;
  } cases[] = {
      {"bytes=0-4194303", 0, kBlk - 1},
      {"bytes=4194304-8388607", kBlk, 2 * kBlk - 1},
      {"bytes=8388608-" + std::to_string(size - 1), 2 * kBlk, size - 1},
      {"bytes=8388608-99999999", 2 * kBlk, size - 1},  // end clamped
      {"bytes=5-5", 5, 5},
      {"bytes=10485000-", 10485000, size - 1},
      {"bytes=-100", size - 100, size - 1},
  };
  // Both ends of a range are inclusive, hence last - first + 1 bytes. With size 10485883,
  // "bytes=-100" runs from 10485783 to 10485882, and "bytes=10485000-" returns the final 883
  // bytes.
  for (const auto& c : cases) {
    Reply r = Fetch("GET", path, archive, {{"Range", c.range}});
    ASSERT_EQ(r.status, 206) << c.range << ": " << r.body;
    EXPECT_EQ(r.body, content.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.last - c.first + 1)))
        << c.range;
    EXPECT_EQ(r.Header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                             std::to_string(c.last) + "/" + std::to_string(size));
  }
  for (std::string bad : {"bytes=" + std::to_string(size) + "-", std::string("bytes=0-1,5-6")}) {
    Reply r = Fetch("GET", path, archive, {{"Range", bad}});
    EXPECT_EQ(r.status, 416) << bad;
    EXPECT_EQ(r.Header("Content-Range"), "bytes */" + std::to_string(size)) << bad;
  }
  Reply malformed = Fetch("GET", path, archive, {{"Range", "bytes=7-3"}});
  EXPECT_EQ(malformed.status, 416);
  // The default "?" keeps the comparison honest: if both the field and the header were absent, "?"
  // would not equal the empty header and the check would fail.
  EXPECT_EQ(malformed.Json().value("SessionId", "?"), malformed.Header("X-SessionId"));

  Reply whole = Fetch("GET", path, archive);
  ASSERT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings, here about
  // 10 MB each. Other checks of large bodies do the same.
  EXPECT_TRUE(whole.body == content);
  EXPECT_EQ(StoredSha256("v", archive), FileSha256(file));
}

TEST_F(EmulatorTest, FinishChecksThePartsAndAnEmptyFinishMakesAnEmptyArchive) {
  const std::string a = MakeRandomFile("a", kBlk + 10, 3);
  const std::string content = Read(a);
  const std::string id = InitUpload("/a", "a");
  // Only the last part may be shorter than the block size. The upload itself is accepted, and the
  // rule is enforced at the finish, when it is known which part is last.
  Reply p0 = PutPart("/a", "a", id, 0, content.substr(0, 1000));  // short, not last
  Reply p1 = PutPart("/a", "a", id, 1, content.substr(kBlk));
  ASSERT_EQ(p0.status, 200);
  ASSERT_EQ(p1.status, 200);
  const std::string e0 = Unquote(p0.Header("Etag")), e1 = Unquote(p1.Header("Etag"));

  // Sends a finish that must fail with 400 and checks the reason in ErrMsg. It works on the same
  // upload each time, which shows that a refused finish can be tried again.
  auto refused = [&](const std::string& body, const std::string& why) {
    Reply r = Proxy("POST", "/a?uploadId=" + id, "a", body, "text/plain");
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.Json().value("ErrMsg", "").find(why), std::string::npos) << r.body;
    EXPECT_EQ(r.Json().value("SessionId", ""), r.Header("X-SessionId"));
  };
  refused(e0 + "," + e1, "part 0 holds 1000 bytes");
  // Part 0 still holds only 1000 bytes here, yet the expected message is about the ETag, so the
  // emulator has to compare ETags before it complains of the length.
  refused(e1 + "," + e1, "does not match");
  Reply p0full = PutPart("/a", "a", id, 0, content.substr(0, kBlk));  // replaces part 0
  const std::string f0 = Unquote(p0full.Header("Etag"));
  // A fresh upload with no parts, so the ETag names a part it does not have, although the same
  // part exists in the other upload. This upload stays open and is the second of the two counted
  // below.
  Reply missing = Proxy("POST", "/a?uploadId=" + InitUpload("/a", "a"), "a", f0, "text/plain");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("part 0 was not uploaded"), std::string::npos) << missing.body;
  ASSERT_EQ(emulator().OpenUploads().size(), 2u);  // still open after refusals
  // One ETag in quotes and one without: the finish has to accept both spellings, even mixed in one
  // list.
  Reply ok = Proxy("POST", "/a?uploadId=" + id, "a", "\"" + f0 + "\"," + e1, "text/plain");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(a));
  ArchiveInfo info;
  ASSERT_TRUE(emulator().DescribeArchive("v", "a", &info).ok());
  EXPECT_EQ(info.MimeType, "text/plain");  // the finish's Content-Type

  const std::string empty = WriteFile("empty", "");
  const std::string id2 = InitUpload("/empty", "empty");
  // An empty body names no parts at all. This is the way to make an archive of 0 bytes through a
  // multipart upload, and it needs no PutPart before it.
  Reply fin = Proxy("POST", "/empty?uploadId=" + id2, "empty", "", "");
  ASSERT_EQ(fin.status, 200) << fin.body;
  std::string want;
  ASSERT_TRUE(Etag(empty, &want).ok());
  EXPECT_EQ(Unquote(fin.Header("Etag")), want);
  // The default is -1 because 0 is the expected value; a missing field must not pass for it.
  EXPECT_EQ(fin.Json().value("ArchiveSize", int64_t{-1}), 0);
  Reply got = Fetch("GET", "/empty", "empty");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
}

TEST_F(EmulatorTest, StoredEtagIsTheToolsEtag) {
  // The sizes sit on both sides of each change in the number of blocks: nothing, one byte,
  // 4194303, 4194304 and 4194305 bytes, and 8388615 for two full blocks and a rest of 7.
  for (int64_t size : {int64_t{0}, int64_t{1}, kBlk - 1, kBlk, kBlk + 1, 2 * kBlk + 7}) {
    const std::string name = "f" + std::to_string(size);
    const std::string file = MakeRandomFile(name, size, static_cast<uint64_t>(size) + 1);
    ASSERT_TRUE(emulator().StoreArchive("v", name, file).ok());
    ArchiveInfo info;
    ASSERT_TRUE(emulator().DescribeArchive("v", name, &info).ok());
    std::string want;
    ASSERT_TRUE(Etag(file, &want).ok());
    EXPECT_EQ(info.Hash, want) << size;
    EXPECT_EQ(info.Size, size);
  }
  // The single PUT answers the same value in its Etag header.
  const std::string file = MakeRandomFile("put.bin", kBlk, 9);
  Reply put = Proxy("PUT", "/put.bin", "put.bin", Read(file), "application/x-thing");
  ASSERT_EQ(put.status, 200) << put.body;
  std::string want;
  ASSERT_TRUE(Etag(file, &want).ok());
  EXPECT_EQ(put.Header("Etag"), "\"" + want + "\"");
}

TEST_F(EmulatorTest, RefusesWrongSignaturesUnknownKeysAndExpiredUrls) {
  const std::string file = MakeRandomFile("x", 100, 1);
  ASSERT_TRUE(emulator().StoreArchive("v", "x", file).ok());
  const std::string host = emu::Emulator::VaultHost("v");
  const std::string pub = emu::kDefaultPublicKey;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Each row is sent as it stands, with only the Host added. The headers or the target carry the
  // credentials, and why is a piece of the message expected in a 403 reply.
  struct Case {
    std::string name, method, target;
    httplib::Headers headers;
    int status;
    std::string why;
  } cases[] = {
      {"good header", "POST", "/x?activate=", {{"Authorization", AuthHeader("POST", "", "/v/x")}}, 200, ""},
      {"signed with another key", "POST", "/x?activate=",
       {{"Authorization", "Varkel " + pub + ":" + ProxySig("POST", "", "/v/x", "other")}}, 403,
       "signature does not match"},
      {"unknown public key", "POST", "/x?activate=",
       {{"Authorization", "Varkel nobody:" + ProxySig("POST", "", "/v/x")}}, 403, "unknown public key"},
      {"another resource", "POST", "/x?activate=", {{"Authorization", AuthHeader("POST", "", "/v/y")}}, 403,
       "signature does not match"},
      {"type not the one sent", "PUT", "/x",
       {{"Authorization", AuthHeader("PUT", "", "/v/x")}, {"Content-Type", "text/plain"}}, 403,
       "signature does not match"},
      {"no credentials", "GET", "/x", {}, 403, "missing signature"},
      {"malformed header", "POST", "/x?activate=", {{"Authorization", "Basic abc"}}, 403, "malformed"},
      {"url", "GET", "/x?" + SignedQuery("GET", "/v/x"), {}, 200, ""},
      {"url not yet expired", "GET", "/x?" + SignedQuery("GET", "/v/x", now + 3600), {}, 200, ""},
      {"url expired", "GET", "/x?" + SignedQuery("GET", "/v/x", now - 10), {}, 403, "request has expired"},
      {"url signed for HEAD", "GET", "/x?" + SignedQuery("HEAD", "/v/x"), {}, 403, "signature does not match"},
      {"url with a good header but a bad query", "HEAD",
       "/x?Signature=AAAA&VarkelPublicKey=" + pub, {{"Authorization", AuthHeader("HEAD", "", "/v/x")}}, 403,
       "signature does not match"},
  };
  // Taken by reference to non-const because the loop adds headers to the row before sending it.
  for (auto& c : cases) {
    c.headers.emplace("Host", host);
    if (c.method == "PUT") c.headers.emplace("Expect", "");
    Reply r = Call(emulator().proxy_port(), c.method, c.target, c.headers, c.method == "PUT" ? "abc" : "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_FALSE(r.Header("X-SessionId").empty()) << c.name;
    // A reply to HEAD has no body, so for that row the status alone is checked and the JSON is not
    // parsed.
    if (c.status == 403 && c.method != "HEAD") {
      EXPECT_EQ(r.Json().value("RetCode", 0), 403) << c.name;
      EXPECT_NE(r.Json().value("ErrMsg", "").find(c.why), std::string::npos) << c.name << ": " << r.body;
    }
  }
  EXPECT_EQ(StoredSha256("v", "x"), FileSha256(file));  // the refused PUT changed nothing

  Reply api = Call(emulator().api_port(), "GET",
                   "/?Action=DescribeVault&PublicKey=" + pub + "&Signature=0123", {});
  // The management API reports the refusal in the RetCode of its JSON body and names the text
  // Message, where the proxy uses ErrMsg.
  EXPECT_EQ(api.Json().value("RetCode", 0), 403);
  EXPECT_EQ(api.Json().value("Message", ""), "signature does not match");
}

TEST_F(EmulatorTest, ListPagesWithMarkerPrefixAndThePageCap) {
  const std::string f = WriteFile("tiny", "hi");
  for (const char* n : {"a1", "a2", "a3", "a4", "a5", "b1"}) {
    ASSERT_TRUE(emulator().StoreArchive("v", n, f, "text/plain").ok());
  }
  // Turns one page into a short string: each name followed by a space, a bar, then the marker for
  // the next page. "a1 a2 | a2" is two names with more to come, and nothing after the bar means
  // the last page. A missing NextMarker would show as "?".
  auto list = [&](const std::string& query) {
    Reply r = Proxy("POST", "/?" + query, "");
    EXPECT_EQ(r.status, 200) << r.body;
    json j = r.Json();
    std::string names;
    for (const auto& a : j["DataSet"]) names += a.value("ArchiveName", "") + " ";
    return names + "| " + j.value("NextMarker", "?");
  };
  EXPECT_EQ(list("Limit=2&Marker=&Prefix=&list="), "a1 a2 | a2");
  // The marker is exclusive: listing goes on after a2, so passing back NextMarker neither repeats
  // nor skips an archive.
  EXPECT_EQ(list("Limit=2&Marker=a2&Prefix=&list="), "a3 a4 | a4");
  // This page is exactly full, yet its marker is empty. The emulator must look past the page to
  // see that nothing follows, not conclude it from the count.
  EXPECT_EQ(list("Limit=2&Marker=a4&Prefix=&list="), "a5 b1 | ");
  EXPECT_EQ(list("Limit=10&Marker=&Prefix=&list="), "a1 a2 a3 | a3");  // at most 3 a page
  // b1 comes after a5 but lies outside the prefix, so it must neither be listed nor cause a marker
  // that leads to an empty page.
  EXPECT_EQ(list("Limit=10&Marker=a3&Prefix=a&list="), "a4 a5 | ");
  EXPECT_EQ(list("Limit=10&Marker=&Prefix=b&list="), "b1 | ");
  EXPECT_EQ(list("Limit=10&Marker=zz&Prefix=&list="), "| ");

  Reply r = Proxy("POST", "/?Limit=1&Marker=&Prefix=&list=", "");
  json a = r.Json()["DataSet"][0];
  EXPECT_EQ(a.value("VaultName", ""), "v");
  EXPECT_EQ(a.value("Size", 0), 2);
  EXPECT_EQ(a.value("MimeType", ""), "text/plain");
  EXPECT_EQ(a.value("Hash", "").size(), 32u);
  EXPECT_EQ(Proxy("POST", "/?Limit=0&Marker=&Prefix=&list=", "").status, 400);
}

TEST_F(EmulatorTest, ManagementApiCreatesDescribesAndDeletesVaults) {
  json c = Api({{"Action", "CreateVault"}, {"VaultName", "w"}, {"Type", ""}}).Json();
  // Success is RetCode 0, so the default is -1 to catch a missing field. Where an error code is
  // expected, the default 0 serves the same purpose.
  EXPECT_EQ(c.value("RetCode", -1), 0);
  EXPECT_EQ(c.value("VaultName", ""), "w");
  EXPECT_EQ(c.value("VaultId", "").size(), 32u);
  EXPECT_EQ(Api({{"Action", "CreateVault"}, {"VaultName", "w"}, {"Type", ""}}).Json().value("RetCode", 0), 409);
  EXPECT_EQ(Api({{"Action", "CreateVault"}, {"VaultName", "a.b"}, {"Type", ""}}).Json().value("RetCode", 0), 400);

  json one = Api({{"Action", "DescribeVault"}, {"VaultName", "w"}}).Json();
  ASSERT_EQ(one["DataSet"].size(), 1u);
  EXPECT_EQ(one["DataSet"][0].value("VaultId", ""), c.value("VaultId", ""));
  // Offset 1 skips the vault "v" that SetUp made, which leaves "w" alone on the page.
  json page = Api({{"Action", "DescribeVault"}, {"Offset", "1"}, {"Limit", "20"}}).Json();
  ASSERT_EQ(page["DataSet"].size(), 1u);  // "v" then "w"
  EXPECT_EQ(page["DataSet"][0].value("VaultName", ""), "w");
  EXPECT_EQ(Api({{"Action", "DescribeVault"}, {"VaultName", "nope"}}).Json().value("RetCode", 0), 404);

  ASSERT_TRUE(emulator().StoreArchive("w", "k", WriteFile("k", "k")).ok());
  // A vault that still holds an archive cannot be deleted. The steps that follow remove the
  // archive, delete the vault, and then find it gone.
  EXPECT_EQ(Api({{"Action", "DeleteVault"}, {"VaultName", "w"}}).Json().value("RetCode", 0), 409);
  EXPECT_EQ(Proxy("DELETE", "/k", "k").status, 404);  // vault "v" has no k
  // Built by hand because Proxy is tied to vault "v": both the Host and the signed resource have
  // to name "w".
  Reply del = Call(emulator().proxy_port(), "DELETE", "/k",
                   {{"Host", emu::Emulator::VaultHost("w")},
                    {"Authorization", AuthHeader("DELETE", "", "/w/k")}});
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(Api({{"Action", "DeleteVault"}, {"VaultName", "w"}}).Json().value("RetCode", -1), 0);
  EXPECT_EQ(Api({{"Action", "DeleteVault"}, {"VaultName", "w"}}).Json().value("RetCode", 0), 404);
  EXPECT_EQ(Api({{"Action", "Nope"}}).Json().value("RetCode", 0), 400);
}

TEST_F(EmulatorTest, FaultsApplyToTheNextRequestsOfTheirKind) {
  const std::string file = MakeRandomFile("f", 300000, 5);
  const std::string content = Read(file);
  ASSERT_TRUE(emulator().StoreArchive("v", "f", file).ok());
  auto& faults = emulator().faults();

  Fault twice;  // 503 on the next two part uploads of part 1 only
  twice.kind = Kind::kPart;
  twice.count = 2;
  twice.part = 1;
  faults.Add(twice);
  const std::string id = InitUpload("/g", "g");
  // Part 0 does not match the fault's part number, so it goes through and uses up neither of the
  // two injected failures.
  EXPECT_EQ(PutPart("/g", "g", id, 0, "zero").status, 200);
  Reply r1 = PutPart("/g", "g", id, 1, "one");
  EXPECT_EQ(r1.status, 503);
  EXPECT_EQ(r1.Json().value("ErrMsg", ""), "injected fault");
  EXPECT_EQ(r1.Json().value("SessionId", ""), r1.Header("X-SessionId"));
  EXPECT_EQ(PutPart("/g", "g", id, 1, "one").status, 503);
  EXPECT_EQ(PutPart("/g", "g", id, 1, "one").status, 200);
  // A fault that has fired as often as its count is gone, so nothing is left over to disturb the
  // steps below.
  EXPECT_EQ(faults.Pending(), 0);

  Fault omit;
  omit.kind = Kind::kPart;
  omit.action = Fault::Action::kOmitEtag;
  faults.Add(omit);
  Reply no_etag = PutPart("/g", "g", id, 0, "zero");
  EXPECT_EQ(no_etag.status, 200);
  EXPECT_FALSE(no_etag.headers.count("Etag"));

  Fault custom;  // a reply the tool must refuse: BlkSize 0
  custom.kind = Kind::kInit;
  custom.status = 200;
  custom.body = R"({"RetCode":0,"UploadId":"u","BlkSize":0})";
  faults.Add(custom);
  // The injected body comes back byte for byte in place of the emulator's own answer to the
  // upload's start.
  EXPECT_EQ(Proxy("POST", "/h?uploads=", "h").body, custom.body);

  Fault drop;
  drop.kind = Kind::kList;
  drop.action = Fault::Action::kDrop;
  faults.Add(drop);
  EXPECT_EQ(Proxy("POST", "/?Limit=5&Marker=&Prefix=&list=", "").status, 0);  // no reply at all
  // The second request succeeds, which shows that a fault whose count is not set is used up by one
  // request.
  EXPECT_EQ(Proxy("POST", "/?Limit=5&Marker=&Prefix=&list=", "").status, 200);

  Fault cut_body;  // the download stops after 1000 bytes of its body
  cut_body.kind = Kind::kDownload;
  cut_body.action = Fault::Action::kDrop;
  cut_body.after_bytes = 1000;
  faults.Add(cut_body);
  std::string partial;
  // A client of its own with a content receiver, because the bytes have to be kept as they arrive.
  // On a broken transfer Call returns an empty Reply.
  httplib::Client cli("127.0.0.1", emulator().proxy_port());
  cli.set_url_encode(false);
  auto res = cli.Get(("/f?" + SignedQuery("GET", "/v/f")).c_str(), {{"Host", emu::Emulator::VaultHost("v")}},
                     [&](const char* d, size_t n) {
                       partial.append(d, n);
                       return true;
                     });
  EXPECT_FALSE(res);  // the body ended early
  EXPECT_EQ(partial, content.substr(0, 1000));

  Fault whole;
  whole.kind = Kind::kBlockDownload;
  whole.action = Fault::Action::kIgnoreRange;
  faults.Add(whole);
  // A GET with a Range header counts as kBlockDownload and one without as kDownload, so a fault
  // can hit either alone. Here the server answers 200 with all 300000 bytes instead of 206 with
  // ten.
  Reply ignored = Fetch("GET", "/f", "f", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_TRUE(ignored.body == content);

  Fault stall;
  stall.kind = Kind::kProbe;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::milliseconds(300);
  faults.Add(stall);
  Reply stalled = Fetch("HEAD", "/f", "f");
  EXPECT_EQ(stalled.status, 200);
  auto probes = emulator().requests().OfKind(Kind::kProbe);
  ASSERT_EQ(probes.size(), 1u);
  // The log records which fault was applied, so the test can confirm the stall without measuring
  // time.
  EXPECT_EQ(probes[0].fault, "stall");
}

// Damage on purpose, for the tool's verification: a body with one byte
// inverted in transit, a put or finish reply naming other content, and a
// stored archive damaged in place under its old Hash.
TEST_F(EmulatorTest, CorruptBadEtagAndDamageInPlace) {
  const std::string file = MakeRandomFile("f", 300000, 5);
  const std::string content = Read(file);
  ASSERT_TRUE(emulator().StoreArchive("v", "f", file).ok());
  ArchiveInfo info;
  ASSERT_TRUE(emulator().DescribeArchive("v", "f", &info).ok());
  // Flips every bit of one byte in a copy. The result always differs from the input at that place,
  // and applying it twice restores it.
  auto inverted = [](std::string s, size_t at) {
    s[at] = static_cast<char>(~s[at]);
    return s;
  };

  Fault corrupt;  // the sixth byte of the next block body
  corrupt.kind = Kind::kBlockDownload;
  corrupt.action = Fault::Action::kCorrupt;
  corrupt.after_bytes = 5;
  emulator().faults().Add(corrupt);
  Reply block = Fetch("GET", "/f", "f", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(block.status, 206);
  // The offset counts from the start of the reply body, not of the archive: byte 5 of the range
  // 100-199 is byte 105 of the archive.
  EXPECT_TRUE(block.body == inverted(content.substr(100, 100), 5));
  EXPECT_TRUE(Fetch("GET", "/f", "f", {{"Range", "bytes=100-199"}}).body == content.substr(100, 100));
  corrupt.kind = Kind::kDownload;  // after_bytes -1: the first byte
  corrupt.after_bytes = -1;
  emulator().faults().Add(corrupt);
  EXPECT_TRUE(Fetch("GET", "/f", "f").body == inverted(content, 0));
  EXPECT_EQ(StoredSha256("v", "f"), FileSha256(file));  // only the reply was damaged

  // bad_etag: stored as sent, but the reply names an ETag of the same form
  // that is not the stored one.
  Fault bad;
  bad.kind = Kind::kSinglePut;
  bad.action = Fault::Action::kBadEtag;
  emulator().faults().Add(bad);
  Reply put = Proxy("PUT", "/g", "g", content, "application/x-thing");
  ASSERT_EQ(put.status, 200) << put.body;
  ArchiveInfo g;
  ASSERT_TRUE(emulator().DescribeArchive("v", "g", &g).ok());
  // The same content went into f and g, so equal Hash values show that the upload was stored
  // intact and only the reply was wrong.
  EXPECT_EQ(g.Hash, info.Hash);
  const std::string named = Unquote(put.Header("Etag"));
  EXPECT_NE(named, g.Hash);
  EXPECT_EQ(named.size(), g.Hash.size());
  bad.kind = Kind::kFinish;
  emulator().faults().Add(bad);
  const std::string id = InitUpload("/h", "h");
  Reply p0 = PutPart("/h", "h", id, 0, content);
  Reply fin = Proxy("POST", "/h?uploadId=" + id, "h", Unquote(p0.Header("Etag")),
                    "application/octet-stream");
  ASSERT_EQ(fin.status, 200) << fin.body;
  // The finish of the same content names the same false ETag as the PUT did, in the header as well
  // as in the JSON body.
  EXPECT_EQ(Unquote(fin.Header("Etag")), named);
  EXPECT_EQ(fin.Json().value("Etag", ""), named);
  EXPECT_EQ(StoredSha256("v", "h"), FileSha256(file));

  // Damage in place through the control endpoint: two bytes inverted, the
  // listed Hash unchanged; a range outside the archive is refused.
  Reply dmg = Call(emulator().api_port(), "POST", "/_control/damage", {},
                   R"({"vault":"v","archive":"f","offset":10,"length":2})");
  ASSERT_EQ(dmg.status, 200) << dmg.body;
  // Offset 10 and length 2 invert bytes 10 and 11, hence the nested call.
  EXPECT_TRUE(Fetch("GET", "/f", "f").body == inverted(inverted(content, 10), 11));
  ASSERT_TRUE(emulator().DescribeArchive("v", "f", &g).ok());
  EXPECT_EQ(g.Hash, info.Hash);
  // The archive holds 300000 bytes, so its last offset is 299999. Two bytes from there would end
  // at 300001, and the whole request is refused instead of being shortened.
  EXPECT_EQ(Call(emulator().api_port(), "POST", "/_control/damage", {},
                 R"({"vault":"v","archive":"f","offset":299999,"length":2})")
                .status,
            400);
  EXPECT_EQ(Call(emulator().api_port(), "POST", "/_control/damage", {},
                 R"({"vault":"v","archive":"nope"})")
                .status,
            404);
  // Inverting the same two bytes again restores them, so the stored content matches the file once
  // more.
  EXPECT_TRUE(emulator().DamageArchive("v", "f", 10, 2).ok());  // in-process: undone
  EXPECT_EQ(StoredSha256("v", "f"), FileSha256(file));
}

TEST_F(EmulatorTest, RequestLogShowsWhatWentOnTheWire) {
  const std::string id = InitUpload("/p%20q", "p q");
  // Part 3 is accepted although parts 0 to 2 do not exist; gaps matter only at the finish.
  Reply part = PutPart("/p%20q", "p q", id, 3, std::string(12345, 'x'));
  ASSERT_EQ(part.status, 200);
  // The client may have its reply before the emulator marks the record finished, so the fields
  // below are read only after waiting for that mark.
  ASSERT_TRUE(emulator().requests().WaitUntil(
      [](const emu::RequestRecord& r) { return r.kind == Kind::kPart && r.finished; }, 1,
      std::chrono::seconds(10)));
  auto parts = emulator().requests().OfKind(Kind::kPart);
  ASSERT_EQ(parts.size(), 1u);
  const auto& r = parts[0];
  EXPECT_EQ(r.method, "PUT");
  // The log keeps the target as it was sent, escapes included, and the decoded archive name beside
  // it.
  EXPECT_EQ(r.target, "/p%20q?partNumber=3&uploadId=" + id);
  EXPECT_EQ(r.archive, "p q");
  EXPECT_EQ(r.vault, "v");
  EXPECT_EQ(r.part, 3);
  EXPECT_EQ(r.Query("uploadId"), id);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Authorization"), AuthHeader("PUT", "application/octet-stream", "/v/p q"));
  EXPECT_EQ(r.body_length, 12345);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.session_id, part.Header("X-SessionId"));
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), 1);

  // The same through the control endpoint, as for a separate emulator process.
  Reply ctl = Call(emulator().api_port(), "GET", "/_control/requests?kind=part", {});
  ASSERT_EQ(ctl.status, 200);
  json list = ctl.Json()["requests"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("target", ""), r.target);
  EXPECT_EQ(list[0].value("body_length", 0), 12345);
  ASSERT_TRUE(emulator().StoreArchive("v", "act", WriteFile("act", "1")).ok());
  Reply add = Call(emulator().api_port(), "POST", "/_control/faults",
                   {{"Content-Type", "application/json"}},
                   R"([{"kind":"activate","status":404,"count":2},{"kind":"probe","action":"drop"}])");
  ASSERT_EQ(add.status, 200) << add.body;
  // Pending adds up the remaining uses, not the entries: two for activate and one for the probe.
  EXPECT_EQ(add.Json().value("pending", 0), 3);
  // The archive exists, so this 404 can only come from the fault. It uses one of the three, and
  // the DELETE below has to clear the other two.
  EXPECT_EQ(Proxy("POST", "/act?activate=", "act").status, 404);
  EXPECT_EQ(Call(emulator().api_port(), "POST", "/_control/faults", {}, R"({"kind":"bogus"})").status, 400);
  EXPECT_EQ(Call(emulator().api_port(), "DELETE", "/_control/faults", {}).status, 200);
  EXPECT_EQ(emulator().faults().Pending(), 0);
  EXPECT_EQ(Call(emulator().api_port(), "DELETE", "/_control/requests", {}).status, 200);
  // The log is empty straight after the DELETE, so the clearing call itself leaves no record in
  // it.
  EXPECT_TRUE(emulator().requests().All().empty());
}

TEST_F(EmulatorTest, ArchivesAndOpenUploadsSurviveARestart) {
  const std::string stored = MakeRandomFile("s", 5000000, 11);
  ASSERT_TRUE(emulator().StoreArchive("v", "s", stored, "image/png").ok());
  const std::string file = MakeRandomFile("m", kBlk + 777, 12);
  const std::string content = Read(file);
  const std::string id = InitUpload("/m", "m");
  // Only the first of two parts is sent before the restart. The upload is left half done so that
  // its id, its part and that part's ETag all have to be read back.
  Reply p0 = PutPart("/m", "m", id, 0, content.substr(0, kBlk));
  ASSERT_EQ(p0.status, 200);

  RestartEmulator();
  EXPECT_EQ(StoredSha256("v", "s"), FileSha256(stored));
  ArchiveInfo info;
  ASSERT_TRUE(emulator().DescribeArchive("v", "s", &info).ok());
  EXPECT_EQ(info.MimeType, "image/png");
  ASSERT_EQ(emulator().OpenUploads(), std::vector<std::string>{id});
  Reply p1 = PutPart("/m", "m", id, 1, content.substr(kBlk));
  ASSERT_EQ(p1.status, 200);
  Reply fin = Proxy("POST", "/m?uploadId=" + id, "m",
                    Unquote(p0.Header("Etag")) + "," + Unquote(p1.Header("Etag")),
                    "application/octet-stream");
  ASSERT_EQ(fin.status, 200) << fin.body;
  // A second restart, now after the finish: the joined archive must have reached the storage, and
  // the upload must not come back as open.
  RestartEmulator();
  EXPECT_EQ(StoredSha256("v", "m"), FileSha256(file));
  EXPECT_TRUE(emulator().OpenUploads().empty());
}

TEST_F(EmulatorTest, KeptAliveConnectionsDoNotHoldUpNewOnes) {
  // Sixty clients keep their connections open; one more must still be
  // served (a fixed pool of workers would hold it until a keep-alive ends).
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", emulator().proxy_port());
    c->set_keep_alive(true);
    c->set_url_encode(false);
    // No archive x was stored in this test. Any answer will do, since the point is to have a live
    // connection that has served a request.
    auto res = c->Get(("/x?" + SignedQuery("GET", "/v/x")).c_str(), {{"Host", emu::Emulator::VaultHost("v")}});
    ASSERT_TRUE(res);
    // Keeping the client in the vector keeps its socket open; destroying it at the end of each
    // round would close the connection.
    idle.push_back(std::move(c));
  }
  httplib::Client late("127.0.0.1", emulator().proxy_port());
  // Bounds the wait, so a server that leaves the new connection queued fails the test after ten
  // seconds.
  late.set_read_timeout(10, 0);
  late.set_url_encode(false);
  auto res = late.Post("/?Limit=1&Marker=&Prefix=&list=",
                       {{"Host", emu::Emulator::VaultHost("v")},
                        {"Authorization", AuthHeader("POST", "", "/v/")}},
                       "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The emulator as the far end of a wide-area link: 50 ms before each reply
// and 2 MB/s per connection. Times are checked only from below (what the
// link must hold back at least), so a slow machine cannot fail the test.
class WanEmulatorTest : public EmulatorTest {
 protected:
  void ConfigureEmulator(emu::Options* o) override {
    // Keeps the base fixture's list page cap along with the link settings.
    EmulatorTest::ConfigureEmulator(o);
    o->latency_ms = 50;
    o->conn_rate = 2000000;
  }
};

TEST_F(WanEmulatorTest, RepliesWaitTheLatencyAndBodiesMoveAtTheConnectionsRate) {
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto t0 = Clock::now();
  Reply list = Proxy("POST", "/?Limit=1&Marker=&Prefix=&list=", "");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_GE(seconds_since(t0), 0.050);
  // The list request has no body, so headers evidently do not count as paced bytes. This is what
  // allows the exact total of 1000000 further down.
  EXPECT_EQ(emulator().link_stats().paced_received, 0);

  const std::string file = MakeRandomFile("wan.bin", 1000000, 5);  // half a second each way
  // The clock starts before the file is read, which can only lengthen the measured time and so
  // cannot break a check from below. 1000000 bytes at 2000000 a second take 0.5 s, and the bound
  // works out at 0.515 s.
  t0 = Clock::now();
  Reply put = Proxy("PUT", "/wan.bin", "wan.bin", Read(file), "application/octet-stream");
  ASSERT_EQ(put.status, 200) << put.body;
  // give or take a slice and the link's catch-up allowance
  EXPECT_GE(seconds_since(t0), 0.5 + 0.050 - 0.035);
  t0 = Clock::now();
  Reply got = Fetch("GET", "/wan.bin", "wan.bin");
  ASSERT_EQ(got.status, 200);
  // give or take a slice and the link's catch-up allowance
  EXPECT_GE(seconds_since(t0), 0.5 + 0.050 - 0.035);
  EXPECT_TRUE(got.body == Read(file));

  const emu::LinkStats st = emulator().link_stats();
  EXPECT_EQ(st.delayed_replies, 3);
  EXPECT_EQ(st.handshakes, 3);  // a connection each
  EXPECT_EQ(st.paced_received, 1000000);
  EXPECT_GE(st.paced_sent, 1000000);  // the archive and the small replies
  EXPECT_GT(st.paced_waits, 10);
  // The control endpoint is not held back.
  Call(emulator().api_port(), "GET", "/_control/health", {});
  // Unchanged from the check above: the health request went to the management port and was not
  // counted as a delayed reply.
  EXPECT_EQ(emulator().link_stats().delayed_replies, 3);
}

TEST_F(WanEmulatorTest, AKeptAliveConnectionPaysTheHandshakeOnceAndMovesEachBodyAtTheRate) {
  using Clock = std::chrono::steady_clock;
  const std::string file = MakeRandomFile("kept.bin", 200000, 7);  // 0.1 s at the rate
  ASSERT_EQ(Proxy("PUT", "/kept.bin", "kept.bin", Read(file), "application/octet-stream").status,
            200);
  // Taken after the PUT, which used a connection of its own, so the differences at the end cover
  // only the three downloads.
  const emu::LinkStats before = emulator().link_stats();
  httplib::Client kept("127.0.0.1", emulator().proxy_port());
  kept.set_keep_alive(true);
  kept.set_url_encode(false);
  const std::string target = "/kept.bin?" + SignedQuery("GET", "/v/kept.bin");
  std::vector<double> took;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto res = kept.Get(target, {{"Host", emu::Emulator::VaultHost("v")}});
    // The time is taken before the body is compared, so reading the file again does not count.
    took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == Read(file));
  }
  // Give or take one slice (8 ms at the rate); no catch-up burst on a body
  // that starts after the link was idle.
  EXPECT_GE(took[0], 0.050 + 0.050 + 0.1 - 0.009);  // handshake, latency, body
  EXPECT_GE(took[1], 0.050 + 0.1 - 0.009);
  EXPECT_GE(took[2], 0.050 + 0.1 - 0.009);
  const emu::LinkStats st = emulator().link_stats();
  EXPECT_EQ(st.delayed_replies - before.delayed_replies, 3);
  EXPECT_EQ(st.handshakes - before.handshakes, 1);
}

// A link rate caps the connections together: two downloads at once take
// as long as their bytes at the link's rate, although each connection alone
// could go twice as fast. Times are checked only from below.
class SharedLinkEmulatorTest : public EmulatorTest {
 protected:
  void ConfigureEmulator(emu::Options* o) override {
    EmulatorTest::ConfigureEmulator(o);
    o->conn_rate = 4000000;
    // Half the rate of one connection, so with two downloads running the shared limit is the one
    // that binds.
    o->link_rate = 2000000;
  }
};

TEST_F(SharedLinkEmulatorTest, ConnectionsShareTheLinksRate) {
  using Clock = std::chrono::steady_clock;
  const std::string file = MakeRandomFile("shared.bin", 400000, 11);  // 0.2 s at the link's rate
  ASSERT_EQ(Proxy("PUT", "/shared.bin", "shared.bin", Read(file), "application/octet-stream").status,
            200);
  const emu::LinkStats before = emulator().link_stats();
  const std::string target = "/shared.bin?" + SignedQuery("GET", "/v/shared.bin");
  const std::string want = Read(file);
  // The threads only count their successes, and the assertion is made on the test's own thread
  // after they are joined.
  std::atomic<int> right{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> fetchers;
  for (int i = 0; i < 2; ++i) {
    // Captures by reference, which holds because every thread is joined before target, want and
    // right go out of scope.
    fetchers.emplace_back([&] {
      httplib::Client c("127.0.0.1", emulator().proxy_port());
      c.set_url_encode(false);
      c.set_read_timeout(30, 0);
      auto res = c.Get(target, {{"Host", emu::Emulator::VaultHost("v")}});
      if (res && res->status == 200 && res->body == want) right.fetch_add(1);
    });
  }
  for (auto& t : fetchers) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(right.load(), 2);
  // 800,000 bytes at 2 MB/s, give or take a slice and the catch-up allowance
  // of each direction's schedule
  EXPECT_GE(took, 0.4 - 0.045);
  const emu::LinkStats st = emulator().link_stats();
  EXPECT_GE(st.paced_sent - before.paced_sent, 800000);
  // At least one wait was charged to the link itself and not to a connection's own limit.
  EXPECT_GT(st.link_waits - before.link_waits, 0);
}

// ---------------------------------------------------------------- harness

TEST(HarnessTest, StripLogPrefixRemovesOnlyTheDateAndTime) {
  // The prefix is recognised only with microseconds, so the line that stops at whole seconds stays
  // as it is. The last piece is a bare prefix without a newline and disappears entirely.
  EXPECT_EQ(E2ETest::StripLogPrefix("2026/12/15 04:50:26.123456 [INFO] hello\n"
                                    "plain line\n"
                                    "2026/12/15 04:50:26.123456 [ERROR] x.cc:12: bad\n"
                                    "2026/12/15 04:50:26 [INFO] no micro\n"
                                    "2026/12/15 04:50:26.123456 "),
            "[INFO] hello\nplain line\n[ERROR] x.cc:12: bad\n2026/12/15 04:50:26 [INFO] no micro\n");
}

// Derives straight from E2ETest, so there is no vault "v" here unless a test creates it, and no
// list page cap.
class HarnessRunTest : public E2ETest {};

TEST_F(HarnessRunTest, RunsTheBinaryWithItsOwnHomeAndCapturesOutput) {
  // The JSON is laid over the harness's default settings: threads takes the given value, null
  // removes port, and indicated_host is filled in from the vault's name.
  WriteConfig("v", "config.cfg", R"({"threads": 3, "port": null})");
  json cfg = json::parse(ReadFile(Path("config.cfg")));
  EXPECT_EQ(cfg.value("threads", 0), 3);
  EXPECT_FALSE(cfg.contains("port"));
  EXPECT_EQ(cfg.value("indicated_host", ""), "v.ostrelemu.local");

  RunResult r = Run({"version"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.Out().find("ostrelmgr version"), std::string::npos) << r.Describe();

  RunResult bad = Run({"--bogus", "x"});
  EXPECT_EQ(bad.exit_code, 2) << bad.Describe();
}

TEST_F(HarnessRunTest, InterruptsAChildAtAChosenMomentAndKillsOneThatHangs) {
  // This fixture has no SetUp that makes the vault, so the test creates it before the tool is run
  // against it.
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  WriteConfig("v");
  Fault stall;
  stall.kind = Kind::kVaultAction;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::seconds(60);
  // With -1 the fault is not used up by the first run, and the second run below stalls as well.
  // The 60 seconds are far longer than either run is meant to last.
  stall.count = -1;
  emulator().faults().Add(stall);

  RunOptions interrupt;
  auto& log = emulator().requests();
  // Counts records whether finished or not, so it becomes true while the request is still stalled.
  // The signal then reaches the child in the middle of a call and not before it has connected.
  interrupt.interrupt_when = [&] { return log.Count([](const emu::RequestRecord& r) { return r.kind == Kind::kVaultAction; }) > 0; };
  RunResult r = Run({"DescribeVault"}, interrupt);
  EXPECT_TRUE(r.interrupted);
  EXPECT_FALSE(r.timed_out);
  // Both endings are accepted: the child killed by the signal itself, or one that caught it and
  // exited with 255.
  EXPECT_TRUE(r.signal == SIGINT || r.exit_code == 255) << r.Describe();

  RunOptions short_limit;
  // Much shorter than the stall, so the run can only end by the harness killing the child, which
  // shows as SIGKILL along with timed_out.
  short_limit.timeout = std::chrono::milliseconds(500);
  RunResult hung = Run({"DescribeVault"}, short_limit);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.signal, SIGKILL);
}

}  // namespace
}  // namespace ostrel::e2e
