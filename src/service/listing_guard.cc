#include "service/listing_guard.h"

namespace ostrel {

ListingGuard::ListingGuard(std::string_view first) {
  if (!first.empty()) seen_.insert(Sha1Of(first));
}

ListingGuard::Verdict ListingGuard::Next(size_t archives, std::string_view next) {
  if (!seen_.insert(Sha1Of(next)).second) return Verdict::kRepeated;
  empty_run_ = archives == 0 ? empty_run_ + 1 : 0;
  return empty_run_ >= kMaxEmptyPages ? Verdict::kEndless : Verdict::kGoOn;
}

std::string ListingGuard::EndlessText() {
  return "the service sent " + std::to_string(kMaxEmptyPages) +
         " empty pages in a row, each with a new marker; the listing would never end";
}

}  // namespace ostrel
