#include "service/signature.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/base64.h"
#include "local/digest.h"
#include "service/curl_lib.h"

namespace ostrel {
namespace {

// A fixed set of six ASCII characters, so that trimming, and with it the signed text, does not
// depend on the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive it; text of nothing but white space
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Both only ever hold what the loaded library made.
struct UrlDeleter {
  void operator()(CURLU* u) const { CurlLibrary()->url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { CurlLibrary()->free(p); }
};

// One part of a parsed URL; "" when the part is absent.
std::string UrlPart(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* raw = nullptr;
  if (CurlLibrary()->url_get(u, what, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  // Owned before the copy is made, so curl's buffer is freed even if building the string throws.
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// True when the text after "scheme://" has a path: a "/" before any "?" or
// "#". curl reports "/" for both "http://h" and "http://h/", which sign the
// same but must not get the same path.
bool HasExplicitPath(std::string_view base) {
  size_t start = base.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view rest = base.substr(start + 3);
  size_t end = rest.find_first_of("/?#");
  return end != std::string_view::npos && rest[end] == '/';
}

// The SHA-1 states of HMAC-SHA1 (RFC 2104) after the key's inner and outer
// pads, which hash the same for every text signed under one key.
struct HmacKeyState {
  std::string key;
  Sha1 inner;
  Sha1 outer;
  // Tells a fresh state from one made for an empty key: both have key "", but only the second has
  // its pads hashed.
  bool set = false;
};

void SetHmacKey(std::string_view key, HmacKeyState* st) {
  constexpr size_t kBlock = 64;  // SHA-1's block
  unsigned char k[kBlock] = {0};
  // A key over 64 bytes is replaced by its 20-byte digest, while one of exactly 64 is used as it
  // is. Whatever a shorter key or digest leaves of the block stays zero.
  if (key.size() > kBlock) {
    const Sha1Sum hashed = Sha1Of(key);
    std::memcpy(k, hashed.data(), hashed.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  st->inner.Reset();
  st->inner.Update(pad, kBlock);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  st->outer.Reset();
  st->outer.Update(pad, kBlock);
  // A plain memset of a buffer that is not read again may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  st->key.assign(key);
  st->set = true;
}

// HMAC-SHA1 of `text` under `key` into out[0..20). A run signs every request
// with one key: each thread keeps the pads' states of the last key it used.
void HmacSha1(std::string_view key, std::string_view text, unsigned char* out) {
  thread_local HmacKeyState last;
  if (!last.set || last.key != key) SetHmacKey(key, &last);
  // Works on a copy, so the kept state stays just past the pad and serves the next text under the
  // same key.
  Sha1 h = last.inner;
  h.Update(text);
  const Sha1Sum inner = h.Finish();
  // The outer hash takes the 20 raw bytes of the inner digest, not their hex form.
  h = last.outer;
  h.Update(inner.data(), inner.size());
  const Sha1Sum mac = h.Finish();
  std::memcpy(out, mac.data(), mac.size());
}

}  // namespace

std::string CanonicalizedVarkelHeaders(const VarkelHeaders* headers) {
  if (headers == nullptr || headers->empty()) return "";
  std::map<std::string, std::string_view> lowered;
  // Names that differ only in case fall into one entry, and the last in byte order wins: with
  // "X-A" and "x-a" the value of "x-a" is signed. The values are views into *headers.
  for (const auto& [name, value] : *headers) lowered[Lower(name)] = Trim(value);
  std::string out;
  for (const auto& [name, value] : lowered) {
    out += name;
    out.push_back(':');
    out.append(value);
    out.push_back('\n');
  }
  return out;
}

std::string ProxyStringToSign(std::string_view method, std::string_view md5, std::string_view date,
                              std::string_view mimeType, std::string_view resource,
                              const VarkelHeaders* headers) {
  std::string text;
  text.reserve(method.size() + md5.size() + date.size() + mimeType.size() + resource.size() + 8);
  // Empty fields keep their newline, so the positions stay fixed: GET on "/v/a" with nothing else
  // gives "GET\n\n\n\n/v/a".
  text.append(method).push_back('\n');
  text.append(md5).push_back('\n');
  text.append(mimeType).push_back('\n');
  text.append(date).push_back('\n');
  // No separator follows, because each header line brings its own newline and an empty set adds
  // nothing.
  text += CanonicalizedVarkelHeaders(headers);
  text.append(resource);
  return text;
}

Status SignatureProxy(std::string_view method, std::string_view md5, std::string_view date,
                      std::string_view mimeType, std::string_view resource,
                      std::string_view privateKey, const VarkelHeaders* headers,
                      std::string* signature) {
  const std::string text = ProxyStringToSign(method, md5, date, mimeType, resource, headers);
  // 20 bytes make six groups of three with two left over, hence 7 * 4 = 28 Base64 characters, the
  // last one "=".
  unsigned char mac[20];
  HmacSha1(privateKey, text, mac);
  *signature = Base64Std(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
  return Status::OK();
}

std::string VarkelAuthorization(std::string_view publicKey, std::string_view signature) {
  std::string out = "Varkel ";
  out.append(publicKey).push_back(':');
  out.append(signature);
  return out;
}

std::string ApiGatewaySignature(const QueryValues& querys, std::string_view privateKey) {
  Sha1 h;
  // Names and values are hashed back to back and unescaped: a=1 and b=2 under the key "k" hash the
  // text "a1b2k".
  for (const auto& [name, value] : querys) {
    h.Update(name);
    h.Update(value);
  }
  h.Update(privateKey);
  const Sha1Sum md = h.Finish();
  const size_t md_len = md.size();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(md_len * 2);
  for (size_t i = 0; i < md_len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

std::string SignatureApiGateway(const Config& cfg, const QueryValues& querys) {
  return ApiGatewaySignature(querys, cfg.PrivateKey);
}

Status GenApiUrl(const Config& cfg, QueryValues& querys, std::string* url) {
  // Set before signing so that the signature covers it. The caller's map keeps this entry even
  // when a later step fails, whereas *url is written only on success.
  querys["PublicKey"] = cfg.PublicKey;

  // A host given with its scheme is used as given: "https://" means TLS
  // (with the certificate verified by the HTTP layer), not a second scheme.
  std::string base = cfg.ApiHost;
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) base = "http://" + base;

  std::string load_error;
  const CurlLib* curl = CurlLibrary(&load_error);
  if (curl == nullptr) return Status::Error("parse \"" + base + "\": " + load_error);
  std::unique_ptr<CURLU, UrlDeleter> u(curl->url());
  if (!u) return Status::Error("parse \"" + base + "\": out of memory");
  CURLUcode rc = curl->url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Status::Error("parse \"" + base + "\": " + curl->url_strerror(rc));
  }
  std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  std::string host = UrlPart(u.get(), CURLUPART_HOST);
  // Without flags curl reports only a port written in the URL, so the scheme's default port is not
  // added to the result.
  std::string port = UrlPart(u.get(), CURLUPART_PORT);
  if (host.empty()) return Status::Error("parse \"" + base + "\": no host name");
  std::string path;
  // Decoded here because PathEscape escapes the path again below; an escape already in the host
  // setting would otherwise be escaped twice.
  if (HasExplicitPath(base)) path = UrlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  path.push_back('/');

  const std::string sig = SignatureApiGateway(cfg, querys);
  if (sig.empty()) return Status::Error("SHA-1 signing failed");
  // The signature goes into a copy, so it does not end up in the caller's map, where a second
  // signing would cover it.
  QueryValues all = querys;
  all["Signature"] = sig;

  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += PathEscape(path);
  out.push_back('?');
  out += EncodeQuery(all);
  *url = std::move(out);
  return Status::OK();
}

bool SignatureEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ostrel
