/*
 * Lists, uploads, downloads and deletes the archives of a snapshot repository, keeping nothing
 * between calls. Listing and deletion go through RunAttempts under the policy kSmall; the download
 * runs its own loop under the same policy, because a hash mismatch and a refused cold archive need
 * more than a plain retry. Downloads and deletions send their requests through ProxyOnce, where an
 * HTTP error status still comes back with an OK Status, so the callers test resp.status
 * themselves.
 */
#include "backup/repo_io.h"

#include <chrono>

#include "base/goformat.h"
#include "local/etag.h"
#include "log/logext.h"
#include "service/http.h"
#include "service/listing_guard.h"
#include "service/proxy_exchange.h"
#include "service/proxy_request.h"
#include "transfer/put.h"
#include "transfer/retry.h"
#include "transfer/retry_wait.h"
#include "transfer/stored_hash.h"

namespace ostrel {

namespace {

constexpr int64_t kPageLimit = 10000;
// The small requests' attempts and waits: 0.2 s, then 0.4 s.
const RetryPolicy& kSmall = RetryPolicyOf(Retried::kRepoRequest);

// A body kept in memory, refusing to grow beyond a limit.
class StringSink : public Writer {
 public:
  StringSink(std::string* out, int64_t max) : out_(out), max_(max) {}
  Status Write(std::string_view data) override {
    // Tested before the append, so a write never takes the string past max_; exactly max_ bytes
    // are accepted. What the string already holds counts, so it must be emptied before each
    // attempt.
    if (static_cast<int64_t>(out_->size() + data.size()) > max_) {
      return Status::Error(Sprintf("longer than %d bytes", max_));
    }
    out_->append(data);
    return Status::OK();
  }

 private:
  std::string* out_;
  const int64_t max_;
};

Status ProxyOnce(const Config& cfg, const ProxyTarget& target, HttpResponse* resp,
                 HttpBodyTarget body = {}) {
  ProxyCall call;
  call.limits = HttpLimits{std::chrono::seconds(5), std::chrono::seconds(300),
                           std::chrono::seconds(300)};
  call.body = body;
  return ProxyExchange(cfg, target, call, resp);
}

}  // namespace

Status ListRepoArchives(const Config& cfg, const std::string& vault, const std::string& prefix,
                        std::vector<ArchiveInfo>* out) {
  out->clear();
  ListingGuard guard;
  std::string marker;
  for (;;) {
    GetArchiveListRetMessage page;
    Status st = RunAttempts(kSmall, nullptr, [&](int) {
      // Each attempt starts from an empty page, so nothing a failed one left behind mixes with the
      // next one's entries.
      page = GetArchiveListRetMessage();
      return FetchListPage(cfg, vault, kPageLimit, marker, prefix, &page);
    });
    if (!st.ok()) return Status(st);
    // Counted before the prefix filter, so the guard judges the page as the service sent it, even
    // when no entry is ours.
    const size_t listed = page.DataSet.size();
    for (ArchiveInfo& a : page.DataSet) {
      // A service that ignores the prefix must not make others' archives ours.
      if (a.ArchiveName.compare(0, prefix.size(), prefix) != 0) continue;
      out->push_back(std::move(a));
    }
    if (page.NextMarker.empty()) return Status::OK();
    // A marker given twice would bring the same pages round again, so the guard ends the listing
    // with an error. *out then still holds the pages read so far and must not be taken for the
    // whole listing.
    switch (guard.Next(listed, page.NextMarker)) {
      case ListingGuard::Verdict::kGoOn: break;
      case ListingGuard::Verdict::kRepeated:
        return Status::Error(
            Sprintf("the listing gave the marker %q a second time", page.NextMarker.substr(0, 200)));
      case ListingGuard::Verdict::kEndless: return Status::Error(ListingGuard::EndlessText());
    }
    marker = std::move(page.NextMarker);
  }
}

Status PutRepoArchive(const Config& cfg, const std::string& vault, const std::string& archive,
                      const std::string& path) {
  putParam p;
  p.Vault = vault;
  p.Archive = archive;
  p.FilePath = path;
  p.Cfg = &cfg;
  const uploadRet r = putWithRetry(p);
  if (!r.Err.ok()) return Status::Error("upload " + archive + ": " + r.Err.message());
  return Status::OK();
}

// Three things send the loop round again: a successful activation, a first hash mismatch, and a
// failure that kSmall calls retryable. The first two go round at once, the third after a wait. All
// three advance `attempt`, so an activation or a mismatch leaves fewer tries for later failures.
Status FetchRepoArchive(const Config& cfg, const std::string& vault, const std::string& archive,
                        const std::string& listed_hash, int64_t max_bytes, std::string* body) {
  bool activated = false;
  int mismatches = 0;
  for (int attempt = 1;; ++attempt) {
    body->clear();
    StringSink sink(body, max_bytes);
    HttpBodyTarget target;
    target.sink = &sink;
    target.sink_status = 200;
    HttpResponse resp;
    Status st = ProxyOnce(cfg, ArchiveDownload("GET", vault, archive, false, 0, true), &resp, target);
    if (st.ok() && resp.status != 200) {
      st = Status::Reply(resp.status, "download " + archive + ": " +
                                          ReplyFailureText(resp.status, resp.body));
      // The flag is set before the POST, so activation is tried once per call, whatever comes of
      // it. If it does not answer 200, `st` still holds the download's refusal and goes to the
      // retry test below.
      if ((resp.status == 403 || resp.status == 409) && !activated) {
        // A cold archive may have to be activated before it is served.
        activated = true;
        ProxyTarget t;
        t.method = "POST";
        t.vault = vault;
        t.archive = archive;
        t.query = {{"activate", ""}};
        HttpResponse act;
        if (ProxyOnce(cfg, t, &act).ok() && act.status == 200) continue;
      }
    }
    if (st.ok()) {
      if (listed_hash.empty()) return Status::OK();
      EtagHasher h;
      h.Update(*body);
      const std::string etag = h.Finish();
      if (etag == listed_hash) return Status::OK();
      // The count outlives the attempts: a second mismatch ends the call even when another failure
      // came in between.
      if (++mismatches == 2) {
        return Status::Error(Sprintf("download %s: what arrived has the ETag %s, the listing says %s",
                                     archive, etag, listed_hash));
      }
      continue;
    }
    if (attempt >= kSmall.attempts || !Retryable(kSmall, st)) {
      // Texts built above already begin with "download " and keep their Status, reply code
      // included; other failures get the archive's name put in front.
      return st.message().rfind("download ", 0) == 0
                 ? st
                 : Status::Error("download " + archive + ": " + st.message());
    }
    QuietWait(attempt);
  }
}

Status DeleteRepoArchive(const Config& cfg, const std::string& vault, const std::string& archive) {
  ProxyTarget t;
  t.method = "DELETE";
  t.vault = vault;
  t.archive = archive;
  const Status done = RunAttempts(kSmall, nullptr, [&](int) {
    HttpResponse resp;
    Status st = ProxyOnce(cfg, t, &resp);
    if (st.ok()) {
      // A 404 must count as success for the retry to work: when a deletion took effect but its
      // reply was lost, the next attempt finds nothing there.
      if (resp.status == 204 || resp.status == 200 || resp.status == 404) return Status::OK();
      st = Status::Reply(resp.status,
                         "delete " + archive + ": " + ReplyFailureText(resp.status, resp.body));
    }
    return st;
  });
  if (done.ok() || done.IsReply()) return done;
  return Status::Error("delete " + archive + ": " + done.message());
}

}  // namespace ostrel
