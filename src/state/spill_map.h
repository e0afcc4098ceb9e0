// SpillMap: a map of byte strings to byte strings for what a run gathers
// per file or per listed archive (the vault's listing, the names a run has
// given, the paths a restore has taken), whose memory does not grow with
// the number of entries. Up to a bound (MemoryEntries()) the entries are
// kept in memory; the entry past it moves them all into a temporary LevelDB
// database under ~/.ostrel/tmp (opened through the state directory checks),
// where every later one goes too. The database is removed when the map is
// destroyed (and one a killed run left behind by the next run that
// spills). Both forms answer alike, and ForEach walks the keys in byte
// order in both.
//
// When the temporary database cannot be made (no room, a state directory
// refused), the map warns once and keeps its entries in memory: a run is
// never failed for want of a scratch database. A read of the database that
// fails is logged and answers "absent".
//
// Thread safety: Get and ForEach may be called from any number of threads
// at once; Put and Insert from one thread at a time, also while others read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace leveldb {
class Cache;
class DB;
class FilterPolicy;
}  // namespace leveldb

namespace ostrel {

// The entries a SpillMap keeps in memory before it moves them to disk:
// OSTREL_MEMORY_ENTRIES when it is a whole number from 1 to 100000000 (tests
// lower it), else 50000.
int64_t MemoryEntries();

class SpillMap {
 public:
  // `bound`: entries kept in memory (at least 1).
  explicit SpillMap(int64_t bound = MemoryEntries());
  ~SpillMap();
  SpillMap(const SpillMap&) = delete;
  SpillMap& operator=(const SpillMap&) = delete;

  // Sets `key` to `value`, replacing what it held.
  void Put(std::string_view key, std::string_view value);
  // Sets `key` to `value` when it holds nothing and returns true; otherwise
  // returns false with its value in *held (when held is not null).
  bool Insert(std::string_view key, std::string_view value, std::string* held = nullptr);
  // The value of `key` into *value (when not null); false when absent.
  bool Get(std::string_view key, std::string* value) const;
  // Every entry in byte order of the keys, until `f` returns false. `f`
  // must not change the map.
  void ForEach(const std::function<bool(std::string_view key, std::string_view value)>& f) const;

  // The first entry whose key is `from` or above it, into *key and *value;
  // false when there is none. Walks the map a step at a time without
  // holding it: Seek(key + '\0') is the entry after `key`.
  bool Seek(std::string_view from, std::string* key, std::string* value) const;

  int64_t size() const;
  // Whether the entries are on disk.
  bool spilled() const;

 private:
  void Spill();  // under mu_ (exclusive)
  bool GetLocked(std::string_view key, std::string* value) const;
  // `fresh`: the key holds nothing yet.
  void PutLocked(std::string_view key, std::string_view value, bool fresh);

  const int64_t bound_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> mem_;
  int64_t size_ = 0;
  bool spill_failed_ = false;
  std::string dir_;  // the temporary database, once spilled
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
};

}  // namespace ostrel
