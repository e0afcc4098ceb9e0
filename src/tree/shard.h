// Shard: one of N parts of a tree, so that N runs (on N machines, or N
// processes of one) divide a tree between them with no list to agree on.
//
// A file belongs to shard K of N when the first 8 bytes of the SHA-1 of its
// path below the run's top (--dir, or the restore's target), read as a
// big-endian number, leave K modulo N. K counts from 0 (0/4, 1/4, 2/4, 3/4
// are the four shards of 4), as `parallel ... --shard {}/4 ::: 0 1 2 3`
// and a Kubernetes Job's JOB_COMPLETION_INDEX count. The path is the bytes
// below the top, "/"-separated, with no leading "/": the same file is in the
// same shard on every host and in every run, wherever the tree is mounted.
//
// Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace ostrel {

// The most shards a tree is cut into.
inline constexpr uint64_t kMaxShards = 1000000;

struct Shard {
  uint64_t k = 0;
  uint64_t n = 0;  // 0: no shard, every path is the run's

  bool active() const { return n != 0; }
  // Whether the path `rel` (below the top) is this shard's.
  bool Holds(std::string_view rel) const;
  // "K/N": the text that names the shard in lock and state names.
  std::string Text() const;
};

// The shard of `rel` among n (n >= 1).
uint64_t ShardOf(std::string_view rel, uint64_t n);

// Parses --shard's "K/N" (decimal, 0 <= K < N <= kMaxShards); an empty text
// is no shard. A bad text is "invalid --shard TEXT: ...". Not logged.
Status ParseShard(std::string_view text, Shard* shard);

}  // namespace ostrel
