// ListingGuard: what keeps a paged listing (pages asked for in turn, each
// with the NextMarker of the one before) from going on for ever or growing
// without bound on what a service sends. A marker that comes back a second
// time would page round for ever; a run of kMaxEmptyPages pages without an
// archive, each with a new marker, is taken to be a service that never ends
// its listing. Markers are kept as SHA-1 digests, 20 bytes each whatever a
// marker's length, so that long markers cost no more than short ones.
//
// Thread safety: used by one thread at a time.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "local/digest.h"

namespace ostrel {

class ListingGuard {
 public:
  static constexpr int kMaxEmptyPages = 1000;

  enum class Verdict { kGoOn, kRepeated, kEndless };

  // `first`: the marker the listing starts from ("" for the beginning).
  explicit ListingGuard(std::string_view first = "");

  // After a page of `archives` entries whose NextMarker `next` is not
  // empty: whether to ask for the page after it.
  Verdict Next(size_t archives, std::string_view next);

  // The text for kEndless.
  static std::string EndlessText();

 private:
  std::set<Sha1Sum> seen_;
  int empty_run_ = 0;
};

}  // namespace ostrel
