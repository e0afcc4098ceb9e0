// VaultListing: what a vault holds under one name prefix, read once per run
// with one paged listing, so that a tree run can compare its local files with
// the vault: a file is up to date when its archive is listed with the file's
// ETag as Hash; it is sent when its archive is missing or listed with another
// Hash; an archive under the prefix that no local file claims is an extra.
//
// The pages are requested in turn, each with the previous page's NextMarker,
// until a page comes with an empty one. A marker that comes back a second
// time would make the listing go round for ever, and so would a service that
// sends empty pages with ever new markers: both are errors (ListingGuard).
// 10,000 names take a few MiB.
//
// Thread safety: loaded on one thread; Find may then be called from any
// number of threads at once; Claim and Unclaimed by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "service/replies.h"

namespace ostrel {

struct ListedArchive {
  int64_t size = 0;
  std::string hash;
  bool claimed = false;  // a local file of the run has this name
};

class VaultListing {
 public:
  // Fetches the page after `marker` ("" for the first) into *page; an error
  // ends the listing.
  using PageFetch = std::function<Status(const std::string& marker, GetArchiveListRetMessage* page)>;

  // Lists every archive of `vault` whose name begins with `prefix` through
  // the data proxy. A failure (no reply, a reply that does not decode, a
  // RetCode other than 0, a repeated marker) is returned, not logged: the
  // caller says what it does without the listing.
  static Status Load(const Config& cfg, const std::string& vault, const std::string& prefix,
                     VaultListing* out);
  // The paging of Load over any source of pages.
  static Status LoadPages(const std::string& prefix, const PageFetch& fetch, VaultListing* out);

  // The listed archive `name`, or null.
  const ListedArchive* Find(std::string_view name) const;
  // Whether the file with ETag `etag` is in the vault as `name` with that
  // content.
  bool UpToDate(std::string_view name, std::string_view etag) const;

  // Marks `name` as claimed by a local file (a name not listed is ignored).
  void Claim(std::string_view name);
  // The listed names no local file claimed, in byte order.
  std::vector<std::string> Unclaimed() const;

  // The listed names under the prefix that are not valid UTF-8, in the
  // order listed: not among the archives above (no local file can have
  // them), each a failed entry of the run.
  const std::vector<std::string>& NotUtf8() const { return not_utf8_; }

 private:
  std::unordered_map<std::string, ListedArchive> archives_;
  std::vector<std::string> not_utf8_;
};

}  // namespace ostrel
