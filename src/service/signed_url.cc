/*
 * Packs a finished signature, the public key and a positive expiry into query parameters, signing
 * nothing itself.
 */
#include "service/signed_url.h"

namespace ostrel {

QueryValues SignedUrlQuery(const Config& cfg, const std::string& signature, int64_t expiresAt) {
  QueryValues q;
  if (expiresAt > 0) q["Expires"] = std::to_string(expiresAt);
  q["VarkelPublicKey"] = cfg.PublicKey;
  q["Signature"] = signature;
  return q;
}

}  // namespace ostrel
