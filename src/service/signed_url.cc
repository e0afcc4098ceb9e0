#include "service/signed_url.h"

#include "service/signature.h"

namespace ostrel {

Status SignArchiveUrl(const Config& cfg, const std::string& method, const std::string& vault,
                      const std::string& archive, std::string* signature) {
  return SignatureProxy(method, "", "", "", "/" + vault + "/" + archive, cfg.PrivateKey, nullptr,
                        signature);
}

QueryValues SignedUrlQuery(const Config& cfg, const std::string& signature, int64_t expiresAt) {
  QueryValues q;
  if (expiresAt > 0) q["Expires"] = std::to_string(expiresAt);
  q["VarkelPublicKey"] = cfg.PublicKey;
  q["Signature"] = signature;
  return q;
}

}  // namespace ostrel
