/*
 * Turns a paged vault listing into an in-memory index by archive name, then answers lookups on it.
 * Load only supplies the fetch of one page; LoadPages carries the marker from page to page, sorts
 * names into the index or the non-UTF-8 list, and ends on an empty marker or an error. Find and
 * UpToDate read the finished index, while Claim sets the flags that Unclaimed later reads, so the
 * claims have to come first.
 */
#include "tree/vault_listing.h"

#include <algorithm>
#include <utility>

#include "base/goformat.h"
#include "base/term_text.h"
#include "base/utf8.h"
#include "service/listing_guard.h"
#include "transfer/stored_hash.h"

namespace ostrel {

namespace {

// The most archives one page may ask for.
constexpr int64_t kPageLimit = 10000;

}  // namespace

Status VaultListing::LoadPages(const std::string& prefix, const PageFetch& fetch,
                               VaultListing* out) {
  // Filled aside and moved into *out only at the end, so a failure on a later page leaves *out as
  // it was.
  VaultListing l;
  ListingGuard guard;
  std::string marker;
  for (;;) {
    GetArchiveListRetMessage page;
    if (Status st = fetch(marker, &page); !st.ok()) return st;
    // Counted before the names are filtered, so the guard judges what the service sent: a page of
    // foreign names is not an empty one.
    const size_t listed = page.DataSet.size();
    for (ArchiveInfo& a : page.DataSet) {
      // A service that ignores the prefix must not make others' archives ours.
      if (a.ArchiveName.compare(0, prefix.size(), prefix) != 0) continue;
      // Nothing local can claim, send or delete by a name that is not
      // UTF-8: it is set apart for the run to report.
      if (!ValidUtf8(a.ArchiveName)) {
        l.not_utf8_.push_back(std::move(a.ArchiveName));
        continue;
      }
      // A name listed twice keeps one entry, with the later size and hash.
      ListedArchive& e = l.archives_[std::move(a.ArchiveName)];
      e.size = a.Size;
      e.hash = std::move(a.Hash);
    }
    if (page.NextMarker.empty()) break;
    switch (guard.Next(listed, page.NextMarker)) {
      case ListingGuard::Verdict::kGoOn: break;
      case ListingGuard::Verdict::kRepeated:
        return Status::Error(
            Sprintf("the listing gave the marker %q a second time", page.NextMarker.substr(0, 200)));
      case ListingGuard::Verdict::kEndless: return Status::Error(ListingGuard::EndlessText());
    }
    marker = std::move(page.NextMarker);
  }
  *out = std::move(l);
  return Status::OK();
}

Status VaultListing::Load(const Config& cfg, const std::string& vault, const std::string& prefix,
                          VaultListing* out) {
  return LoadPages(
      prefix,
      [&](const std::string& marker, GetArchiveListRetMessage* page) {
        return FetchListPage(cfg, vault, kPageLimit, marker, prefix, page);
      },
      out);
}

const ListedArchive* VaultListing::Find(std::string_view name) const {
  auto it = archives_.find(std::string(name));
  return it == archives_.end() ? nullptr : &it->second;
}

bool VaultListing::UpToDate(std::string_view name, std::string_view etag) const {
  const ListedArchive* a = Find(name);
  return a != nullptr && a->hash == etag;
}

void VaultListing::Claim(std::string_view name) {
  auto it = archives_.find(std::string(name));
  if (it != archives_.end()) it->second.claimed = true;
}

std::vector<std::string> VaultListing::Unclaimed() const {
  std::vector<std::string> names;
  for (const auto& [name, a] : archives_) {
    if (!a.claimed) names.push_back(name);
  }
  // The map has no order of its own; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ostrel
