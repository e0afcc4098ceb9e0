/*
 * Gives each path below a run's top to one of N shards by its hash alone, and reads the K/N text
 * that picks a shard.
 */
#include "tree/shard.h"

#include "base/term_text.h"
#include "local/digest.h"

namespace ostrel {

uint64_t ShardOf(std::string_view rel, uint64_t n) {
  const Sha1Sum md = Sha1Of(rel);
  uint64_t v = 0;
  // The first digest byte ends up highest on hosts of either byte order, so they agree on the
  // shard.
  for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
  return v % n;
}

bool Shard::Holds(std::string_view rel) const { return n == 0 || ShardOf(rel, n) == k; }

std::string Shard::Text() const { return std::to_string(k) + "/" + std::to_string(n); }

namespace {

// A decimal number of at most 7 digits (kMaxShards has 7).
bool ParseCount(std::string_view s, uint64_t* v) {
  // Seven digits stay far below overflow; 9999999 passes here and is refused by ParseShard's own
  // range check.
  if (s.empty() || s.size() > 7) return false;
  *v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

Status ParseShard(std::string_view text, Shard* shard) {
  *shard = Shard();
  if (text.empty()) return Status::OK();
  auto bad = [text](const char* why) {
    return Status::Error("invalid --shard " + TermSafe(std::string(text)) + ": " + why);
  };
  const size_t slash = text.find('/');
  uint64_t k = 0, n = 0;
  if (slash == std::string_view::npos || !ParseCount(text.substr(0, slash), &k) ||
      !ParseCount(text.substr(slash + 1), &n)) {
    return bad("must be K/N, the shard K (from 0) of N");
  }
  if (n == 0 || n > kMaxShards) return bad("N must be between 1 and 1000000");
  if (k >= n) return bad("K must be between 0 and N-1");
  // Set only after every check, so a refused text leaves the inactive shard assigned at the start.
  shard->k = k;
  shard->n = n;
  return Status::OK();
}

}  // namespace ostrel
