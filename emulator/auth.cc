/*
 * Decides whether a request to the data proxy or the management API was signed for the account,
 * and returns an error whose text names the test that failed. Both entry points compare the public
 * key before the signature. For the proxy, CheckSignature recomputes the signature from the
 * received method, headers and resource, once for each credential the request bears. No state is
 * kept between calls.
 */
#include "emulator/auth.h"

#include <charconv>

#include "emulator/query.h"
#include "service/signature.h"

namespace ostrel::emu {
namespace {

Status CheckSignature(const ProxyRequestAuth& r, const Account& account, const std::string& given) {
  VarkelHeaders headers(r.varkel_headers.begin(), r.varkel_headers.end());
  std::string want;
  Status st = SignatureProxy(r.method, r.content_md5, r.date, r.content_type, r.resource,
                             account.private_key, headers.empty() ? nullptr : &headers, &want);
  if (!st.ok()) return Status::Error("cannot compute the signature: " + st.message());
  if (!SignatureEqual(given, want)) return Status::Error("signature does not match");
  return Status::OK();
}

}  // namespace

Status VerifyProxyRequest(const ProxyRequestAuth& r, const Account& account, int64_t now) {
  // Either parameter alone marks a signed URL, so a half-signed one is refused below for the
  // parameter it lacks, even when its Authorization header was right.
  const bool signed_url = r.query.count("Signature") > 0 || r.query.count("VarkelPublicKey") > 0;
  if (!r.has_authorization && !signed_url) {
    return Status::Error("missing signature: neither an Authorization header nor a signed URL");
  }
  if (r.has_authorization) {
    static constexpr std::string_view kScheme = "Varkel ";
    std::string_view v = r.authorization;
    // The last colon splits key from signature, so a public key may itself contain colons. In
    // "Varkel abc:xyz" the colon is at 10 and the key is the 3 characters from 7.
    auto colon = v.rfind(':');
    if (v.substr(0, kScheme.size()) != kScheme || colon == std::string_view::npos ||
        colon < kScheme.size()) {
      return Status::Error("malformed Authorization header: want \"Varkel <public key>:<signature>\"");
    }
    std::string_view pub = v.substr(kScheme.size(), colon - kScheme.size());
    if (pub != account.public_key) return Status::Error("unknown public key");
    Status st = CheckSignature(r, account, std::string(v.substr(colon + 1)));
    if (!st.ok()) return st;
  }
  if (signed_url) {
    auto pub = r.query.find("VarkelPublicKey");
    auto sig = r.query.find("Signature");
    if (pub == r.query.end()) return Status::Error("signed URL without VarkelPublicKey");
    if (sig == r.query.end()) return Status::Error("signed URL without Signature");
    if (pub->second != account.public_key) return Status::Error("unknown public key");
    auto exp = r.query.find("Expires");
    if (exp != r.query.end()) {
      int64_t expires = 0;
      const std::string& e = exp->second;
      auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), expires);
      // The whole value must be one decimal number: from_chars stops at the x of "12x", leaving
      // end short, and reports overflow through ec.
      if (e.empty() || ec != std::errc() || end != e.data() + e.size()) {
        return Status::Error("invalid Expires: " + e);
      }
      // A request checked in the very second of Expires still passes.
      if (now > expires) return Status::Error("request has expired");
    }
    Status st = CheckSignature(r, account, sig->second);
    if (!st.ok()) return st;
  }
  return Status::OK();
}

Status VerifyManagementQuery(const QueryValues& query, const Account& account) {
  auto pub = query.find("PublicKey");
  auto sig = query.find("Signature");
  if (pub == query.end() || sig == query.end()) {
    return Status::Error("missing signature: PublicKey and Signature are required");
  }
  if (pub->second != account.public_key) return Status::Error("unknown public key");
  if (!VerifyApiGatewayQuery(query, account.private_key)) {
    return Status::Error("signature does not match");
  }
  return Status::OK();
}

}  // namespace ostrel::emu
