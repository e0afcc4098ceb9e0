/*
 * Reads what the service lists for an archive and compares a transfer's ETag and size with it.
 * FetchListPage gets one page and sorts its failures, StoredHash walks such pages to one name, and
 * DownloadCheck runs that walk on a thread its constructor starts. The check's methods read the
 * answer through listed(), which joins the thread, so the earliest call may block until the lookup
 * ends. CheckStoredEtag stands apart: it compares two given ETags and makes no request.
 */
#include "transfer/stored_hash.h"

#include <chrono>
#include <utility>

#include "base/goformat.h"
#include "base/term_text.h"
#include "log/logext.h"
#include "service/http.h"
#include "service/listing_guard.h"
#include "service/proxy_exchange.h"
#include "service/proxy_request.h"
#include "service/replies.h"

namespace ostrel {

namespace {

// Archives asked for per page: the name comes first in a listing of its own
// prefix, so one page almost always decides, and a small one stays cheap
// beside names that share the prefix.
constexpr int64_t kLookupPage = 100;

}  // namespace

Status FetchListPage(const Config& cfg, const std::string& vault, int64_t limit,
                     const std::string& marker, const std::string& prefix,
                     GetArchiveListRetMessage* ret) {
  ProxyCall call;
  call.limits = HttpLimits{std::chrono::seconds(5), std::chrono::seconds(300),
                           std::chrono::seconds(300)};
  HttpResponse resp;
  if (Status st = ProxyExchange(cfg, ArchiveListPage(vault, limit, marker, prefix), call, &resp);
      !st.ok()) {
    return st;
  }
  if (resp.status != 200) {
    return Status::Reply(resp.status,
                         Sprintf("the listing failed with %s (sessionid: %s)",
                                 ReplyFailureText(resp.status, resp.body),
                                 resp.headers.Get("X-SessionId")));
  }
  if (Status st = DecodeReply(resp.body, ret); !st.ok()) {
    return Status::Error(Sprintf("the listing's reply (status %d) does not decode: %s",
                                 resp.status, st.message()));
  }
  // A reply with HTTP status 200 can still carry a failure in RetCode, which is readable only
  // after decoding; the Reply status returned here then holds 200.
  if (ret->RetCode != 0) {
    return Status::Reply(resp.status,
                         Sprintf("the listing failed with status %d: %s (sessionid: %s)",
                                 resp.status, ret->ErrMsg, resp.headers.Get("X-SessionId")));
  }
  return Status::OK();
}

Status StoredHash(const Config& cfg, const std::string& vault, const std::string& archive,
                  std::string* hash, int64_t* size) {
  // Cleared first so that an error return leaves it empty; *size is written only when the name is
  // found.
  hash->clear();
  std::string marker;
  int empty_run = 0;
  for (;;) {
    GetArchiveListRetMessage ret;
    if (Status st = FetchListPage(cfg, vault, kLookupPage, marker, archive, &ret); !st.ok()) {
      return st;
    }
    for (const ArchiveInfo& a : ret.DataSet) {
      if (a.ArchiveName == archive) {
        *hash = a.Hash;
        if (size != nullptr) *size = a.Size;
        return Status::OK();
      }
      // With names in byte order, one that sorts after the wanted name proves it absent: looking
      // for "a/b", the entry "a/b.txt" ends the search without another page.
      if (a.ArchiveName > archive) return Status::NotFound("the listing does not show it");
    }
    if (ret.NextMarker.empty()) return Status::NotFound("the listing does not show it");
    // The listing is in byte order: a marker that does not move on would
    // page for ever.
    if (ret.NextMarker <= marker) {
      return Status::Error("the listing sent the marker \"" + TermSafe(ret.NextMarker.substr(0, 200)) +
                           "\" after the marker \"" + TermSafe(marker.substr(0, 200)) +
                           "\"; it would never end");
    }
    // A marker that moves on does not by itself end the loop, as page after page could be empty.
    // Only empty pages in a row count: one with entries sets the run back to 0.
    empty_run = ret.DataSet.empty() ? empty_run + 1 : 0;
    if (empty_run >= ListingGuard::kMaxEmptyPages) return Status::Error(ListingGuard::EndlessText());
    marker = ret.NextMarker;
  }
}

Status CheckStoredEtag(const std::string& vault, const std::string& archive,
                       const std::string& stored, const std::string& local) {
  if (stored.empty() || stored == local) return Status::OK();
  return Status::Error(Sprintf("the service stored [%s:%s] with ETag %s, but the file has ETag %s",
                               vault, TermSafe(archive), TermSafe(stored), local));
}

DownloadCheck::DownloadCheck(std::string command, const Config& cfg, std::string vault,
                             std::string archive)
    : command_(std::move(command)), vault_(std::move(vault)), archive_(std::move(archive)) {
  // Started in the constructor's body, when the members the thread uses are already built. The
  // thread holds this and a reference to cfg, and the destructor joins it before the members go.
  lookup_ = std::thread([this, &cfg] {
    Listed l;
    if (Status st = StoredHash(cfg, vault_, archive_, &l.hash, &l.size); !st.ok()) {
      l.size = -1;
      l.why_unverified = "no stored hash to compare with: " + st.message();
    } else if (l.hash.empty()) {
      l.why_unverified = "the service lists no hash for it";
    }
    // Written without taking mu_: the join in listed() orders this write before the reads.
    listed_ = std::move(l);
  });
}

DownloadCheck::~DownloadCheck() { (void)listed(); }

const DownloadCheck::Listed& DownloadCheck::listed() const {
  std::lock_guard<std::mutex> l(mu_);
  // The first caller joins while holding the mutex, so callers on other threads wait here too.
  // After that nothing writes listed_, and the returned reference can be read without the lock
  // while the check lives.
  if (lookup_.joinable()) lookup_.join();
  return listed_;
}

DownloadCheck::Verdict DownloadCheck::Judge(const std::string& etag) const {
  const Listed& l = listed();
  // An empty hash covers both a failed lookup and an archive listed without one; why_unverified
  // tells them apart.
  if (l.hash.empty()) {
    LOG_WARNF("%s [%s:%s] not verified: %s", command_, vault_, TermSafe(archive_),
              l.why_unverified);
    return Verdict::kUnverified;
  }
  return etag == l.hash ? Verdict::kVerified : Verdict::kMismatch;
}

void DownloadCheck::LogRefetch(const std::string& etag) const {
  LOG_WARNF("%s [%s:%s]: what arrived has ETag %s, not the stored hash %s; fetching it once more",
            command_, vault_, archive_, etag, listed().hash);
}

Status DownloadCheck::CheckSize(int64_t written, const std::string& saveas) const {
  const int64_t size = listed().size;
  // A failed lookup leaves -1, and a listed 0 is treated the same way: neither is compared with
  // the bytes written.
  if (size <= 0 || written == size) return Status::OK();
  Status err = Status::Error(Sprintf("%s [%s:%s] failed: %d bytes arrived, the service lists %d; "
                                     "[%s] is kept for inspection",
                                     command_, vault_, archive_, written, size, saveas));
  LOG_ERROR(err.message());
  return err;
}

Status DownloadCheck::Failure(const std::string& etag, const std::string& saveas) const {
  Status err = Status::Error(
      Sprintf("%s [%s:%s] failed verification: the service stores hash %s, what arrived has "
              "ETag %s; [%s] is kept for inspection",
              command_, vault_, archive_, listed().hash, etag, saveas));
  LOG_ERROR(err.message());
  return err;
}

}  // namespace ostrel
