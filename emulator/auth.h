// Checking the signatures of requests, with the tool's own signing code (one
// implementation of a signature, two users): the server rebuilds the text the
// client must have signed from what it received and compares in constant
// time.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/urlencode.h"

namespace ostrel::emu {

struct Account {
  std::string public_key;
  std::string private_key;
};

// What a data-proxy request carries that its signature covers or bears.
struct ProxyRequestAuth {
  std::string method;
  std::string content_md5;   // Content-MD5 header, "" when absent
  std::string content_type;  // Content-Type header as sent, "" when absent
  std::string date;          // Date header, "" when absent
  std::string resource;      // "/" + vault + "/" + archive, unescaped
  std::string authorization;  // Authorization header, "" when absent
  bool has_authorization = false;
  // Headers whose lower-case name begins with "x-varkel-" (signed too).
  std::vector<std::pair<std::string, std::string>> varkel_headers;
  QueryValues query;  // the request's query, unescaped
};

// Accepts a request that bears at least one credential, an Authorization
// header "Varkel <public key>:<signature>" or a signed URL (VarkelPublicKey,
// Signature, optional Expires in Unix seconds), when every credential it
// bears names the account's public key and holds the right signature, and a
// signed URL's Expires is not before `now`. The error's text is the reason
// for the 403 reply.
Status VerifyProxyRequest(const ProxyRequestAuth& r, const Account& account, int64_t now);

// Accepts a management query whose PublicKey is the account's and whose
// Signature is the SHA-1 signature of all its other parameters.
Status VerifyManagementQuery(const QueryValues& query, const Account& account);

}  // namespace ostrel::emu
