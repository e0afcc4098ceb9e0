#include "tree/vault_listing.h"

#include <charconv>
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

// An entry's stored form: "c" or "-" (claimed or not), the size, "|", the
// hash.
std::string Encode(const ListedArchive& a) {
  return std::string(a.claimed ? "c" : "-") + std::to_string(a.size) + "|" + a.hash;
}

ListedArchive Decode(std::string_view v) {
  ListedArchive a;
  if (v.empty()) return a;
  a.claimed = v[0] == 'c';
  const size_t bar = v.find('|');
  const std::string_view num = v.substr(1, bar == std::string_view::npos ? v.npos : bar - 1);
  (void)std::from_chars(num.data(), num.data() + num.size(), a.size);
  if (bar != std::string_view::npos) a.hash = std::string(v.substr(bar + 1));
  return a;
}

}  // namespace

VaultListing::VaultListing() : archives_(std::make_unique<SpillMap>()) {}
VaultListing::VaultListing(VaultListing&&) noexcept = default;
VaultListing& VaultListing::operator=(VaultListing&&) noexcept = default;
VaultListing::~VaultListing() = default;

Status VaultListing::LoadPages(const std::string& prefix, const PageFetch& fetch,
                               VaultListing* out) {
  VaultListing l;
  ListingGuard guard;
  std::string marker;
  for (;;) {
    GetArchiveListRetMessage page;
    if (Status st = fetch(marker, &page); !st.ok()) return st;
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
      ListedArchive e;
      e.size = a.Size;
      e.hash = std::move(a.Hash);
      l.archives_->Put(a.ArchiveName, Encode(e));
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
  // The entry is decoded from its stored form (in memory or on disk) into a
  // slot of the calling thread's, so that any number of threads may look up
  // at once.
  thread_local ListedArchive found;
  thread_local std::string v;
  if (!archives_->Get(name, &v)) return nullptr;
  found = Decode(v);
  return &found;
}

bool VaultListing::UpToDate(std::string_view name, std::string_view etag) const {
  std::string v;
  return archives_->Get(name, &v) && Decode(v).hash == etag;
}

void VaultListing::Claim(std::string_view name) {
  std::string v;
  if (!archives_->Get(name, &v) || v.empty() || v[0] == 'c') return;
  v[0] = 'c';
  archives_->Put(name, v);
}

void VaultListing::ForEachUnclaimed(
    const std::function<bool(const std::string& name, const ListedArchive& a)>& f) const {
  std::string name;
  archives_->ForEach([&](std::string_view k, std::string_view v) {
    if (!v.empty() && v[0] == 'c') return true;
    name.assign(k);
    return f(name, Decode(v));
  });
}

std::vector<std::string> VaultListing::Unclaimed() const {
  std::vector<std::string> names;
  ForEachUnclaimed([&](const std::string& name, const ListedArchive&) {
    names.push_back(name);
    return true;
  });
  return names;
}

int64_t VaultListing::size() const { return archives_->size(); }

}  // namespace ostrel
