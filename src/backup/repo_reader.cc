/*
 * Finds the snapshots in a repository's listing, loads a manifest through the local cache, and
 * computes the ETag of a data archive without keeping its bytes. SnapshotIdsOf yields the sorted
 * ids that PickSnapshot depends on, and the id picked there is what LoadManifest takes. Manifests
 * are downloaded into memory by FetchRepoArchive, while ReadArchiveEtag streams through Get into a
 * HashSink, so an archive's size does not matter to memory.
 */
#include "backup/repo_reader.h"

#include "backup/encrypted_repo.h"

#include <algorithm>
#include <chrono>

#include "backup/manifest.h"
#include "backup/repo_io.h"
#include "base/goformat.h"
#include "local/etag.h"
#include "service/http.h"
#include "service/proxy_request.h"
#include "transfer/retry_wait.h"

namespace ostrel {

namespace {

// The most of a manifest taken into memory, as Backup bounds it (100,000
// entries are some 30 MB).
constexpr int64_t kMaxManifestBytes = int64_t{4} << 30;

// Hashes what arrives and keeps nothing.
class HashSink : public Writer {
 public:
  Status Write(std::string_view data) override {
    hasher_.Update(data);
    bytes_ += static_cast<int64_t>(data.size());
    return Status::OK();
  }
  std::string Finish() { return hasher_.Finish(); }
  int64_t bytes() const { return bytes_; }

 private:
  EtagHasher hasher_;
  int64_t bytes_ = 0;
};

// One GET of `archive` into `sink` (emptied by `reset` before each
// attempt), retried as the transfers retry.
Status Get(const Config& cfg, const std::string& vault, const std::string& archive,
           Writer* sink, const std::function<void()>& reset) {
  const auto what = [&] { return "download of " + archive; };
  // `reset` runs at the start of each attempt, since a broken download may already have fed part
  // of the body to the sink.
  return RunAttempts(RetryPolicyOf(Retried::kRepoRead), what, [&](int) {
    reset();
    HttpRequest req;
    Status st =
        NewLoggedProxyRequest(cfg, ArchiveDownload("GET", vault, archive, false, 0, true), {}, &req);
    if (!st.ok()) return st;
    req.limits = HttpLimits{std::chrono::seconds(5), std::chrono::seconds(300),
                            std::chrono::seconds(300)};
    HttpResponse resp;
    HttpBodyTarget target;
    target.sink = sink;
    target.sink_status = 200;
    st = SharedClient().Do(req, &resp, target);
    if (st.ok() && resp.status != 200) {
      // Made a Reply, with its code, so that the retry policy can tell one HTTP status from
      // another.
      st = Status::Reply(resp.status, Sprintf("download of %s: status %d", archive, resp.status));
    }
    return st;
  });
}

std::string EtagOf(std::string_view text) {
  EtagHasher h;
  h.Update(text);
  return h.Finish();
}

}  // namespace

std::vector<std::string> SnapshotIdsOf(const VaultListing& snapshots, const std::string& repo) {
  const std::string prefix = RepoSnapshotPrefix(repo);
  std::vector<std::string> ids;
  for (const std::string& name : snapshots.Unclaimed()) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string id = name.substr(prefix.size());
    if (IsSnapshotId(id)) ids.push_back(std::move(id));
  }
  // PickSnapshot needs this order: it takes the last id as the latest and finds the others by
  // binary search.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Status PickSnapshot(const std::vector<std::string>& ids, const std::string& wanted,
                    std::string* id) {
  if (wanted == "latest") {
    if (ids.empty()) return Status::NotFound("the repository holds no snapshot");
    *id = ids.back();
    return Status::OK();
  }
  // `ids` must be sorted ascending, or an id that is present may be reported as missing. Only the
  // full id matches; a shortened one is not found.
  if (!std::binary_search(ids.begin(), ids.end(), wanted)) {
    return Status::NotFound(Sprintf("no snapshot %q in the repository", wanted));
  }
  *id = wanted;
  return Status::OK();
}

// Tries the cache first, then downloads, checks and caches. Without `listed` a cached copy is
// taken as it is, and a download is checked only by opening and decoding it. *text gets the stored
// form in either case, so the caller of an encrypted repository still has to open it.
Status LoadManifest(const Config& cfg, const std::string& vault, const std::string& repo,
                    const std::string& id, const ListedArchive* listed, std::string* text,
                    const RepoKey* key) {
  Status st = ReadCachedManifest(vault, repo, id, text);
  // Only a missing copy leads to a download; any other failure to read the cache ends the call.
  if (!st.ok() && !st.IsNotFound()) return st;
  // A cached copy serves while it is the listed manifest (when there is a
  // listing to tell).
  if (st.ok() && (listed == nullptr || EtagOf(*text) == listed->hash)) return st;
  const std::string archive = SnapshotArchiveName(repo, id);
  text->clear();
  st = FetchRepoArchive(cfg, vault, archive, listed ? listed->hash : "", kMaxManifestBytes, text);
  if (!st.ok()) return st;
  if (listed && static_cast<int64_t>(text->size()) != listed->size) {
    return Status::Error(Sprintf("the manifest %s that arrived has %d bytes, the listing says %d",
                                 archive, text->size(), listed->size));
  }
  // A manifest that does not decode is not kept: the next run asks again.
  std::string plain = *text;
  // Works on the copy `plain`, because the call changes its argument in place and *text must stay
  // as stored for the cache and the caller.
  if (Status d = ManifestOfStored(key, archive, &plain); !d.ok()) {
    return Status::Error("manifest " + archive + ": " + d.message());
  }
  SnapshotHeader header;
  // The entries are dropped as they come; this pass only proves that every line decodes and that
  // the header's count fits.
  if (Status d = DecodeManifest(plain, &header, [](SnapshotEntry&&) { return Status::OK(); });
      !d.ok()) {
    return Status::Error("manifest " + archive + ": " + d.message());
  }
  // The result of the cache write is the result of the call, so a failed write is returned as an
  // error although *text is already complete.
  return WriteCachedManifest(vault, repo, id, *text);
}

Status ReadArchiveEtag(const Config& cfg, const std::string& vault, const std::string& archive,
                       int64_t size, std::string* etag) {
  // Get takes one Writer for all its attempts, but a hash cannot be rewound. `fresh` therefore
  // stays the same object and forwards to whatever `current` points at, and the reset callback
  // puts a new HashSink there before each attempt. After a success `sink` is the one that saw the
  // whole body.
  std::unique_ptr<HashSink> sink;
  HashSink* current = nullptr;
  // A wrapper so that every attempt hashes from the start.
  class Fresh : public Writer {
   public:
    explicit Fresh(HashSink** s) : s_(s) {}
    Status Write(std::string_view data) override { return (*s_)->Write(data); }

   private:
    HashSink** s_;
  } fresh(&current);
  Status st = Get(cfg, vault, archive, &fresh, [&] {
    sink = std::make_unique<HashSink>();
    current = sink.get();
  });
  if (!st.ok()) return st;
  *etag = sink->Finish();
  // *etag is already set at this point, so the caller must look at the Status before using it.
  if (sink->bytes() != size) {
    return Status::Error(
        Sprintf("%s: %d bytes arrived, the listing says %d", archive, sink->bytes(), size));
  }
  return Status::OK();
}

}  // namespace ostrel
