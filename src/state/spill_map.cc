/*
 * Keeps entries in a sorted in-memory map until their count passes the bound, then copies them
 * into a private LevelDB database and answers from there. A non-null db_ is the switch between the
 * two forms, and it stays set until destruction. The public operations take mu_ and leave shared
 * steps to helpers that expect it held. The move runs inside the insertion that crosses the bound,
 * under the exclusive lock, so readers find the entries wholly in one place or the other.
 */
#include "state/spill_map.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/logext.h"
#include "state/appdir.h"
#include "state/db_env.h"
#include "state/state_dir.h"

namespace ostrel {

namespace {

constexpr int64_t kDefaultEntries = 50000;
constexpr int64_t kMostEntries = 100000000;

leveldb::Slice SliceOf(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// Whether another process holds the lock LevelDB takes on the database in
// `dir` (its LOCK file, locked with fcntl while the database is open).
bool LockedByOther(const std::string& dir) {
  // A missing LOCK file counts as not held, so a directory left behind before LevelDB created one
  // can still be swept.
  const int fd = ::open((dir + "/LOCK").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // F_GETLK takes no lock: it overwrites fl with a conflicting lock, or sets l_type to F_UNLCK
  // when there is none. The zero l_start and l_len make the query cover the whole file.
  const bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Removes the scratch databases of runs that ended without removing theirs
// (killed): each is named "spill-<pid>-XXXXXX", and one whose process no
// longer exists and whose database nobody holds open is nobody's. A live
// process, whoever it is, keeps its own.
void SweepDead(const std::string& top) {
  DIR* d = ::opendir(top.c_str());
  if (d == nullptr) return;
  // Names are gathered first and removed after closedir, so the directory does not change while it
  // is being read.
  std::vector<std::string> dead;
  while (const dirent* e = ::readdir(d)) {
    long pid = 0;
    char rest[16];
    // "spill-812-aB3xYz" yields both fields, pid 812 and the suffix; a name with no suffix yields
    // one and is skipped. A pid of zero or less would make kill address process groups.
    if (std::sscanf(e->d_name, "spill-%ld-%15s", &pid, rest) != 2 || pid <= 0) continue;
    // Signal 0 only tests for existence. EPERM means the process exists under another user, so
    // ESRCH alone marks a directory as dead.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.push_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : dead) {
    const std::string dir = top + "/" + name;
    if (LockedByOther(dir)) continue;  // a run of another pid namespace
    (void)leveldb::DestroyDB(dir, leveldb::Options());
    (void)::rmdir(dir.c_str());
  }
}

}  // namespace

int64_t MemoryEntries() {
  const char* v = std::getenv("OSTREL_MEMORY_ENTRIES");
  if (v == nullptr || *v == '\0') return kDefaultEntries;
  int64_t n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  // The whole text must parse: "20k" stops at the k, leaving p short of end, and a number too
  // large for int64_t sets ec. Both give the default.
  if (ec != std::errc() || p != end || n < 1 || n > kMostEntries) return kDefaultEntries;
  return n;
}

SpillMap::SpillMap(int64_t bound) : bound_(bound < 1 ? 1 : bound) {}

SpillMap::~SpillMap() {
  // The database goes first because it uses the cache and filter until it is closed, and DestroyDB
  // needs the lock that an open handle holds.
  db_.reset();
  cache_.reset();
  filter_.reset();
  if (!dir_.empty()) {
    (void)leveldb::DestroyDB(dir_, leveldb::Options());
    // DestroyDB normally removes the emptied directory itself, so ENOENT here is the usual outcome
    // and not worth a warning.
    if (::rmdir(dir_.c_str()) != 0 && errno != ENOENT) {
      LOG_WARNF("remove the scratch database %s: %s", dir_, std::strerror(errno));
    }
  }
}

// Builds everything in locals and assigns the members only after the last batch is written, so a
// failure at any step leaves mem_ complete and still in use.
void SpillMap::Spill() {
  const std::string top = AppDir() + "/tmp";
  Status st = OpenStateDir(top, /*create=*/true, nullptr);
  std::string dir;
  if (st.ok()) {
    SweepDead(top);
    std::string templ = top + "/spill-" + std::to_string(::getpid()) + "-XXXXXX";
    // mkdtemp replaces the X's in place, so templ names a real directory only once the call
    // succeeds; dir stays empty otherwise, which tells the cleanup below there is nothing to
    // remove.
    if (::mkdtemp(templ.data()) == nullptr) {
      st = Status::Error("mkdtemp " + templ + ": " + std::strerror(errno));
    } else {
      dir = templ;
    }
  }
  std::unique_ptr<leveldb::Cache> cache(leveldb::NewLRUCache(4 << 20));
  // Most lookups of a run's names miss: a filter answers them without
  // reading a block.
  std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
  leveldb::DB* db = nullptr;
  if (st.ok()) {
    leveldb::Options opts;
    opts.create_if_missing = true;
    opts.error_if_exists = true;
    // LevelDB keeps the raw cache and filter pointers without owning them, so both must outlive
    // the handle.
    opts.block_cache = cache.get();
    opts.filter_policy = filter.get();
    opts.write_buffer_size = 2 << 20;
    opts.max_open_files = 64;
    opts.env = TableReadEnv();
    leveldb::Status s = leveldb::DB::Open(opts, dir, &db);
    if (s.ok()) {
      leveldb::WriteBatch batch;
      int64_t in_batch = 0;
      for (const auto& [k, v] : mem_) {
        batch.Put(k, v);
        // Batches bound the memory the copy needs. With 50001 entries, 12 full batches carry 49152
        // and the write after the loop carries the remaining 849.
        if (++in_batch == 4096) {
          s = db->Write(leveldb::WriteOptions(), &batch);
          if (!s.ok()) break;
          batch.Clear();
          in_batch = 0;
        }
      }
      if (s.ok() && in_batch != 0) s = db->Write(leveldb::WriteOptions(), &batch);
    }
    if (!s.ok()) {
      // The handle has to be closed before DestroyDB below can take the database's lock. After a
      // failed Open it is null, and the delete does nothing.
      delete db;
      db = nullptr;
      st = Status::Error("scratch database " + dir + ": " + s.ToString());
    }
  }
  if (!st.ok()) {
    if (!dir.empty()) {
      (void)leveldb::DestroyDB(dir, leveldb::Options());
      (void)::rmdir(dir.c_str());
    }
    LOG_WARNF("%s; the run keeps its lists in memory", st.message());
    // Without this flag each later insertion would be over the bound and try the move again.
    spill_failed_ = true;
    return;
  }
  dir_ = dir;
  cache_ = std::move(cache);
  filter_ = std::move(filter);
  db_.reset(db);
  // Swapping with an empty temporary frees the nodes; from here on mem_ stays empty.
  std::map<std::string, std::string, std::less<>>().swap(mem_);
}

bool SpillMap::GetLocked(std::string_view key, std::string* value) const {
  if (!db_) {
    auto it = mem_.find(key);
    if (it == mem_.end()) return false;
    if (value != nullptr) *value = it->second;
    return true;
  }
  std::string v;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), SliceOf(key), &v);
  if (s.IsNotFound()) return false;
  if (!s.ok()) {
    LOG_ERRORF("read the scratch database %s: %s", dir_, s.ToString());
    return false;
  }
  if (value != nullptr) *value = std::move(v);
  return true;
}

void SpillMap::PutLocked(std::string_view key, std::string_view value, bool fresh) {
  if (!db_) {
    auto it = mem_.find(key);
    if (it != mem_.end()) {
      it->second.assign(value);
    } else {
      mem_.emplace(std::string(key), std::string(value));
    }
    if (fresh) ++size_;
    // The new entry is already in mem_, so the move carries it along. With a bound of 2, the third
    // distinct key triggers it; replacing a value never raises size_.
    if (size_ > bound_ && !spill_failed_) Spill();
    return;
  }
  leveldb::Status s = db_->Put(leveldb::WriteOptions(), SliceOf(key), SliceOf(value));
  if (!s.ok()) {
    // The disk refuses: the entry is not kept, and the run hears of it.
    LOG_ERRORF("write the scratch database %s: %s", dir_, s.ToString());
    return;
  }
  if (fresh) ++size_;
}

void SpillMap::Put(std::string_view key, std::string_view value) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // LevelDB's Put does not tell whether the key existed, so a lookup comes first to keep size_ a
  // count of distinct keys.
  PutLocked(key, value, !GetLocked(key, nullptr));
}

bool SpillMap::Insert(std::string_view key, std::string_view value, std::string* held) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // Lookup and insertion happen under one exclusive lock, so of two threads inserting the same key
  // only one can find it absent.
  if (GetLocked(key, held)) return false;
  PutLocked(key, value, /*fresh=*/true);
  return true;
}

bool SpillMap::Get(std::string_view key, std::string* value) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return GetLocked(key, value);
}

void SpillMap::ForEach(
    const std::function<bool(std::string_view key, std::string_view value)>& f) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!db_) {
    for (const auto& [k, v] : mem_) {
      if (!f(k, v)) return;
    }
    return;
  }
  leveldb::ReadOptions ro;
  // Keeps a full walk from pushing the blocks that point lookups use out of the small cache.
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const leveldb::Slice k = it->key(), v = it->value();
    // These views point into the iterator and are valid only until Next, so f must copy what it
    // wants to keep.
    if (!f(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()))) return;
  }
  if (!it->status().ok()) {
    LOG_ERRORF("read the scratch database %s: %s", dir_, it->status().ToString());
  }
}

bool SpillMap::Seek(std::string_view from, std::string* key, std::string* value) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!db_) {
    auto it = mem_.lower_bound(from);
    if (it == mem_.end()) return false;
    *key = it->first;
    *value = it->second;
    return true;
  }
  leveldb::ReadOptions ro;
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
  // Lands on the first key not below `from`: with keys "a" and "c", seeking "b" gives "c". Key and
  // value are copied out, since the iterator and the lock end with this call.
  it->Seek(SliceOf(from));
  if (!it->Valid()) {
    if (!it->status().ok()) {
      LOG_ERRORF("read the scratch database %s: %s", dir_, it->status().ToString());
    }
    return false;
  }
  *key = it->key().ToString();
  *value = it->value().ToString();
  return true;
}

int64_t SpillMap::size() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return size_;
}

bool SpillMap::spilled() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return db_ != nullptr;
}

}  // namespace ostrel
