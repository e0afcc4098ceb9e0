/*
 * Serves the management API, whose whole request is in the query string. A request passes through
 * fixed stages: its query is parsed, an Exchange gets the chance to apply a fault, the method and
 * the query's authentication are checked, and the Action value then selects a storage call.
 * Storage failures keep their own code and message, and successes go out as JSON with status 200.
 * Replies written here all pass through that one Exchange.
 */
#include "emulator/management_api.h"

#include <charconv>

#include "emulator/auth.h"
#include "emulator/exchange.h"
#include "emulator/query.h"
#include "service/replies.h"

namespace ostrel::emu {
namespace {

constexpr int64_t kDefaultVaultPage = 20;
constexpr int64_t kMaxVaultPage = 1000;

// Accepts a decimal number only if it fills the whole string: "12x", "+5", " 5" and values beyond
// 64 bits all fail. On "12x" *v has already become 12, so callers must not use it after a false.
bool ParseInt64(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void ServeManagement(ServiceState& state, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
  RequestRecord rec;
  rec.kind = Kind::kVaultAction;
  rec.method = req.method;
  rec.target = req.target;
  rec.headers = ReceivedHeaders(req);
  QueryValues query;
  size_t q = req.target.find('?');
  // A target without '?' counts as parsed, with an empty query. A parse failure is only noted
  // here, so that a fault can still apply to a malformed request.
  const bool parsed =
      q == std::string::npos || ParseQuery(std::string_view(req.target).substr(q + 1), &query);
  if (auto it = query.find("VaultName"); it != query.end()) rec.vault = it->second;

  Exchange ex(state, req, res, reader, rec, /*proxy=*/false);
  if (ex.ApplyLeadingFault()) return;
  if (!parsed) return ex.ReplyError(400, "malformed query");
  if (req.method != "GET") return ex.ReplyError(400, "management requests are GET requests");
  Status auth = VerifyManagementQuery(query, state.account());
  if (!auth.ok()) return ex.ReplyError(403, auth.message());

  auto get = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  const std::string action = get("Action");
  Storage& storage = state.storage();
  if (action == "CreateVault") {
    if (get("VaultName").empty()) return ex.ReplyError(400, "missing VaultName");
    CreateVaultRetMessage m;
    Outcome o = storage.CreateVault(get("VaultName"), &m);
    if (!o.ok()) return ex.ReplyError(o.code, o.message);
    return ex.ReplyJson(200, ReplyJSON(m));
  }
  if (action == "DeleteVault") {
    if (get("VaultName").empty()) return ex.ReplyError(400, "missing VaultName");
    Outcome o = storage.DeleteVault(get("VaultName"));
    if (!o.ok()) return ex.ReplyError(o.code, o.message);
    return ex.ReplyJson(200, ReplyJSON(DeleteVaultRetMessage{}));
  }
  if (action == "DescribeVault") {
    DescribeVaultRetMessage m;
    // Tests for presence, not content: an empty VaultName still asks for a single vault and does
    // not fall through to the listing.
    if (query.count("VaultName")) {
      VaultInfo v;
      Outcome o = storage.DescribeVault(get("VaultName"), &v);
      if (!o.ok()) return ex.ReplyError(o.code, o.message);
      m.DataSet.push_back(v);
      return ex.ReplyJson(200, ReplyJSON(m));
    }
    int64_t offset = 0, limit = kDefaultVaultPage;
    if (query.count("Offset") && (!ParseInt64(get("Offset"), &offset) || offset < 0)) {
      return ex.ReplyError(400, "invalid Offset: " + get("Offset"));
    }
    if (query.count("Limit") && !ParseInt64(get("Limit"), &limit)) {
      return ex.ReplyError(400, "invalid Limit: " + get("Limit"));
    }
    // A limit of 0 or below asks for the default page, as the tool's own
    // listing does; a huge one is capped.
    if (limit < 1) limit = kDefaultVaultPage;
    // For example, no Limit or -5 gives 20, and 5000 gives 1000.
    limit = std::min(limit, kMaxVaultPage);
    m.DataSet = storage.ListVaults(offset, limit);
    return ex.ReplyJson(200, ReplyJSON(m));
  }
  ex.ReplyError(400, action.empty() ? "missing Action" : "unknown Action: " + action);
}

}  // namespace ostrel::emu
