/*
 * Stores an ETag and the stamp it belongs to as one text value, and gives the ETag back only while
 * a fresh stamp encodes to the same text. Writing and lookup share KeyOf and Encode, so a change
 * to either format applies to both sides.
 */
#include "tree/etag_cache.h"

#include <charconv>
#include <memory>
#include <vector>

#include "base/goformat.h"
#include "state/record_store.h"

namespace ostrel {

namespace {

std::string KeyOf(const std::string& path) { return "\x01" + path; }

std::string Encode(const FileStamp& s, const std::string& etag) {
  return Sprintf("%s|%d|%d|%d|%d|%d|%d|%d", etag, static_cast<int64_t>(s.dev),
                 static_cast<int64_t>(s.ino), static_cast<int64_t>(s.size),
                 static_cast<int64_t>(s.mtime.tv_sec), static_cast<int64_t>(s.mtime.tv_nsec),
                 static_cast<int64_t>(s.ctime.tv_sec), static_cast<int64_t>(s.ctime.tv_nsec));
}

class CacheRecord : public StoredRecord {
 public:
  CacheRecord(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  const std::string& Key() const override { return key_; }
  std::string Encode() const override { return value_; }

 private:
  std::string key_, value_;
};

}  // namespace

std::string EtagCache::Find(const std::string& path, const FileStamp& now) const {
  if (store_ == nullptr || !now.valid) return "";
  std::string value;
  Status err;
  // A failed lookup counts as a miss and err is dropped.
  if (store_->Get(KeyOf(path), &value, &err) != RecordStore::Lookup::kFound) return "";
  // In "ab|1|2|3|4|5|6|7" the bar is at 2, and the tail from there must equal Encode(now, ""),
  // which starts with a bar because its ETag is empty. An ETag holding a bar would never match.
  const size_t bar = value.find('|');
  if (bar == std::string::npos || bar == 0) return "";
  // The stamp is compared in its stored form: equal text, equal stamp.
  if (value.compare(bar, std::string::npos, Encode(now, "")) != 0) return "";
  return value.substr(0, bar);
}

void EtagCache::Keep(const std::string& path, const FileStamp& stamp,
                     const std::string& etag) const {
  if (store_ == nullptr || !stamp.valid || etag.empty()) return;
  store_->QueueWrite(std::make_unique<CacheRecord>(KeyOf(path), Encode(stamp, etag)));
}

}  // namespace ostrel
