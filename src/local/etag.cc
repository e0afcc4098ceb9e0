#include "base/term_text.h"
#include "local/etag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/channel.h"
#include "base/goformat.h"
#include "base/scope_guard.h"
#include "base/syserror.h"
#include "local/digest.h"
#include "log/logext.h"

namespace ostrel {
namespace {

constexpr size_t kDigestLen = 20;
// Reads go through a buffer that stays in the core's cache while SHA-1 runs
// over it; 1 MiB is large enough that the read calls themselves cost nothing.
constexpr int64_t kChunk = 1 << 20;
// From this many blocks on, a file is hashed on several threads.
constexpr int64_t kParallelBlocks = 4;
constexpr unsigned kMaxHashThreads = 8;
// The pieces EtagHasher writes through: big enough that the write calls cost
// little, small enough that a progress bar fed by them still moves.
constexpr size_t kThroughPiece = 1 << 20;

// One worker's state: its read buffer and its SHA-1 context, made once per
// hashing call and reused for every block the worker takes.
class Hasher {
 public:
  Hasher(int fd, int64_t bufSize) : fd_(fd), buf_(static_cast<size_t>(bufSize)) {}

  // SHA-1 of the bytes [off, off+len) (fewer at the end of the file) into
  // out[0..20). Returns 0 or the errno of a failed read.
  int HashRange(int64_t off, int64_t len, unsigned char* out) {
    ctx_.Reset();
    if (int err = Feed(off, len); err != 0) return err;
    const Sha1Sum sum = ctx_.Finish();
    std::memcpy(out, sum.data(), sum.size());
    return 0;
  }

 private:
  // Feeds up to `len` bytes from `off` into the context; stops at the end of
  // the file.
  int Feed(int64_t off, int64_t len) {
    int64_t done = 0;
    while (done < len) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(buf_.size())));
      ssize_t r = ::pread(fd_, buf_.data(), want, off + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (r == 0) break;
      ctx_.Update(buf_.data(), static_cast<size_t>(r));
      done += r;
    }
    return 0;
  }

  int fd_;
  std::vector<unsigned char> buf_;
  Sha1 ctx_;
};

// The digests of n blocks into digests (20 bytes at block i for block i):
// blocks [0, n), or the blocks which[0..n) when `which` is given; on up to
// kMaxHashThreads threads taking them in order from a shared counter. Returns 0
// or the errno of the first failed read.
int HashBlocks(int fd, int64_t n, const int64_t* which, unsigned char* digests) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned threads = static_cast<unsigned>(std::min<int64_t>({int64_t{hw}, int64_t{kMaxHashThreads}, n}));
  if (n < kParallelBlocks) threads = 1;

  std::atomic<int64_t> next{0};
  std::atomic<int> firstErr{0};
  auto work = [&] {
    Hasher h(fd, std::min(kChunk, BLKSIZE));
    for (;;) {
      if (firstErr.load(std::memory_order_relaxed) != 0) return;
      int64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      if (which != nullptr) i = which[i];
      int err = h.HashRange(i * BLKSIZE, BLKSIZE, digests + i * kDigestLen);
      if (err != 0) {
        int expected = 0;
        firstErr.compare_exchange_strong(expected, err);
        return;
      }
    }
  };

  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; t++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the calling thread still does the rest
    }
  }
  work();
  for (auto& t : helpers) t.join();
  return firstErr.load();
}

// The number of BLKSIZE blocks of `size` bytes, the last one possibly short.
int64_t BlocksOf(int64_t size) { return size / BLKSIZE + (size % BLKSIZE != 0 ? 1 : 0); }

// The text form: the block count (4 bytes, little-endian) and the digest,
// in URL-safe Base64.
std::string EncodeEtag(uint32_t blocks, const unsigned char* digest) {
  unsigned char raw[4 + kDigestLen];
  raw[0] = static_cast<unsigned char>(blocks & 0xff);
  raw[1] = static_cast<unsigned char>((blocks >> 8) & 0xff);
  raw[2] = static_cast<unsigned char>((blocks >> 16) & 0xff);
  raw[3] = static_cast<unsigned char>((blocks >> 24) & 0xff);
  std::memcpy(raw + 4, digest, kDigestLen);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// SHA-1 of n bytes in one call into out[0..20).
void Sha1Into(const void* data, size_t n, unsigned char* out) {
  const Sha1Sum sum = Sha1Of(data, n);
  std::memcpy(out, sum.data(), sum.size());
}

Status Compute(const std::string& path, bool wholeAtBlkSize, std::string* etag,
               StampedHash* kept, int given_fd = -1) {
  etag->clear();
  struct timespec began = {};
  if (kept != nullptr) {
    *kept = StampedHash();
    ::clock_gettime(CLOCK_REALTIME, &began);
  }
  // O_NONBLOCK: a FIFO would otherwise hold the open until a writer comes.
  int fd = given_fd >= 0 ? given_fd : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Status st = PathError("open", path, errno);
    LOG_ERROR(st);
    return st;
  }
  ScopeGuard closer([fd, given_fd] {
    if (fd != given_fd) ::close(fd);
  });
  struct stat sb;
  if (::fstat(fd, &sb) != 0) {
    Status st = PathError("stat", path, errno);
    LOG_ERROR(st);
    return st;
  }
  // Only a regular file has a size to hash up to: a FIFO, a device or a
  // directory would give the hash of nothing, or no hash at all.
  if (!S_ISREG(sb.st_mode)) {
    Status st = Status::Error("open " + path + ": not a regular file");
    LOG_ERROR(st);
    return st;
  }
  const int64_t size = sb.st_size;
  const int64_t blocks = BlocksOf(size);
  const uint32_t n = static_cast<uint32_t>(blocks);
  const bool onePass = wholeAtBlkSize ? size <= BLKSIZE : size < BLKSIZE;
  // Read-ahead advice matters only to a file of several reads; a tree of
  // small files would pay a system call per file for nothing.
  if (size > kChunk) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  unsigned char digest[kDigestLen];
  int err = 0;
  if (onePass) {
    // The bytes up to the size read above, like the blocks below: a file that
    // grows meanwhile (or a device without a size) is not read without end.
    Hasher h(fd, std::clamp<int64_t>(size, 4096, kChunk));
    err = h.HashRange(0, size, digest);
  } else {
    std::vector<unsigned char> digests(static_cast<size_t>(blocks) * kDigestLen);
    err = HashBlocks(fd, blocks, nullptr, digests.data());
    if (err == 0) Sha1Into(digests.data(), digests.size(), digest);
  }
  if (err != 0) {
    Status st = PathError("read", path, err);
    LOG_ERROR(st);
    return st;
  }

  *etag = EncodeEtag(n, digest);
  if (kept != nullptr) {
    // The status was taken before the first byte was read: a write during
    // the hash moves the file's times away from it.
    const FileStamp stamp = FileStamp::Of(sb);
    if (stamp.SettledAt(began)) {
      kept->etag = *etag;
      kept->stamp = stamp;
    }
  }
  return Status::OK();
}

}  // namespace

Status Etag(const std::string& filename, std::string* etag) {
  return Compute(filename, false, etag, nullptr);
}
Status Etag(const std::string& filename, std::string* etag, StampedHash* kept) {
  return Compute(filename, false, etag, kept);
}
Status EtagUnlessKept(const std::string& filename, const FileStamp& now, StampedHash* kept,
                      std::string* etag, int fd) {
  if (kept->HoldsFor(now)) {
    *etag = kept->etag;
    return Status::OK();
  }
  return Compute(filename, false, etag, kept, fd);
}
Status ETag(const std::string& file, std::string* etag) { return Compute(file, true, etag, nullptr); }

std::string ComposeEtag(int64_t size, const std::vector<BlockDigest>& blocks) {
  unsigned char digest[kDigestLen];
  if (size < BLKSIZE && blocks.size() == 1) {
    std::memcpy(digest, blocks[0].data(), kDigestLen);  // one block: its own digest
  } else {
    // The digests lie back to back in the vector (std::array holds no more
    // than its bytes); no digest at all gives the SHA-1 of nothing.
    static_assert(sizeof(BlockDigest) == kDigestLen);
    Sha1Into(blocks.data(), blocks.size() * kDigestLen, digest);
  }
  return EncodeEtag(static_cast<uint32_t>(BlocksOf(size)), digest);
}

Status FileBlockDigests(const std::string& path, int64_t size, const std::vector<int64_t>& blocks,
                        std::vector<BlockDigest>* digests) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  ScopeGuard closer([fd] { ::close(fd); });
  return FileBlockDigests(fd, path, size, blocks, digests);
}

Status FileBlockDigests(int fd, const std::string& path, int64_t size,
                        const std::vector<int64_t>& blocks, std::vector<BlockDigest>* digests) {
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return PathError("stat", path, errno);
  if (sb.st_size != size) {
    return Status::Error(Sprintf("read %s: it holds %d bytes, not %d", TermSafe(path),
                                 static_cast<int64_t>(sb.st_size), size));
  }
  const int64_t count = BlocksOf(size);
  digests->resize(static_cast<size_t>(count));
  for (int64_t b : blocks) {
    if (b < 0 || b >= count) {
      return Status::Error(Sprintf("block %d is not one of the %d blocks of %s", b, count,
                                   TermSafe(path)));
    }
  }
  if (blocks.empty()) return Status::OK();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (int err = HashBlocks(fd, static_cast<int64_t>(blocks.size()), blocks.data(),
                           digests->data()->data());
      err != 0) {
    return PathError("read", path, err);
  }
  return Status::OK();
}

struct BlockSha1::Ctx {
  Sha1 md;
};

BlockSha1::BlockSha1() : ctx_(new Ctx) {}
BlockSha1::~BlockSha1() = default;

void BlockSha1::Update(std::string_view data) {
  ctx_->md.Update(data);
}

BlockDigest BlockSha1::Finish() {
  return ctx_->md.Finish();
}

// The hashing helpers of an EtagHasher and their block buffers. A block
// goes from the caller (filling `current`) through `todo` to a helper, which
// writes its digest into its slot and returns the buffer on `spare`.
struct EtagHasher::Pool {
  struct Block {
    std::unique_ptr<char[]> buf;
    size_t len = 0;
    BlockDigest* digest = nullptr;  // a slot of `digests`, stable in a deque
  };

  Pool() : todo(kMaxHelpers + 1), spare(kMaxHelpers + 1) {}
  ~Pool() { Join(); }

  void Join() {
    todo.Close();
    for (std::thread& t : helpers) t.join();
    helpers.clear();
  }

  void Helper() {
    while (std::optional<Block> b = todo.Recv()) {
      Sha1Into(b->buf.get(), b->len, b->digest->data());
      spare.Send(std::move(b->buf));
    }
  }

  // A buffer to fill: a new one while fewer than helpers + 1 exist, else
  // one a helper has finished with.
  std::unique_ptr<char[]> Buffer() {
    if (std::optional<std::unique_ptr<char[]>> b = spare.TryRecv()) return std::move(*b);
    if (buffers < helpers.size() + 1) {
      ++buffers;
      return std::unique_ptr<char[]>(new char[BLKSIZE]);
    }
    return std::move(*spare.Recv());
  }

  static constexpr size_t kMaxHelpers = 4;
  Block current;
  std::deque<BlockDigest> digests;
  Chan<Block> todo;
  Chan<std::unique_ptr<char[]>> spare;
  std::vector<std::thread> helpers;
  size_t buffers = 0;
  bool started = false;  // helpers were started (or could not be)
};

EtagHasher::EtagHasher() : pool_(new Pool) {}
EtagHasher::~EtagHasher() = default;

void EtagHasher::Update(std::string_view data) {
  Pool& p = *pool_;
  while (!data.empty()) {
    if (!p.current.buf) p.current.buf = p.Buffer();
    const size_t take = std::min(data.size(), static_cast<size_t>(BLKSIZE) - p.current.len);
    std::memcpy(p.current.buf.get() + p.current.len, data.data(), take);
    p.current.len += take;
    size_ += static_cast<int64_t>(take);
    data.remove_prefix(take);
    const bool full = p.current.len == static_cast<size_t>(BLKSIZE);
    if (through_ != nullptr && (full || p.current.len - through_done_ >= kThroughPiece)) {
      (void)Flush();  // a failure is kept in through_error_
    }
    if (full) Submit(false);
  }
}

Status EtagHasher::Flush() {
  Pool& p = *pool_;
  if (through_ == nullptr || !through_error_.ok() || p.current.len == through_done_) {
    return through_error_;
  }
  const std::string_view held(p.current.buf.get() + through_done_, p.current.len - through_done_);
  through_done_ = p.current.len;
  through_error_ = through_->Write(held);
  return through_error_;
}

void EtagHasher::Submit(bool last) {
  Pool& p = *pool_;
  // The last block of a stream that never filled one is hashed here: a
  // small stream starts no thread.
  if (!p.started && !last) {
    p.started = true;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < std::min<size_t>(cpus, Pool::kMaxHelpers); ++i) {
      try {
        p.helpers.emplace_back([&p] { p.Helper(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; with none the caller hashes
      }
    }
  }
  through_done_ = 0;
  p.current.digest = &p.digests.emplace_back();
  if (p.helpers.empty()) {
    Sha1Into(p.current.buf.get(), p.current.len, p.current.digest->data());
    p.current.len = 0;
    return;
  }
  p.todo.Send(std::move(p.current));
  p.current = Pool::Block();
}

std::string EtagHasher::Finish() {
  Pool& p = *pool_;
  (void)Flush();  // a failure stays in through_error_
  if (p.current.len > 0) Submit(true);
  p.Join();  // every digest is written
  const std::string etag = ComposeEtag(size_, std::vector<BlockDigest>(p.digests.begin(), p.digests.end()));
  pool_ = std::make_unique<Pool>();
  size_ = 0;
  return etag;
}

std::string EtagFromHeader(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

Status EtagReader::Read(char* buf, size_t n, size_t* got) {
  Status st = r_->Read(buf, n, got);
  if (st.ok()) h_->Update(std::string_view(buf, *got));
  return st;
}

Status SegmentDigestReader::Read(char* buf, size_t n, size_t* got) {
  Status st = r_->Read(buf, n, got);
  if (!st.ok()) return st;
  std::string_view data(buf, *got);
  while (!data.empty()) {
    const size_t k = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(data.size()), segment_ - in_segment_));
    sha_.Update(data.substr(0, k));
    in_segment_ += static_cast<int64_t>(k);
    data.remove_prefix(k);
    if (in_segment_ == segment_) {
      done_.push_back(sha_.Finish());
      sha_.Reset();
      in_segment_ = 0;
    }
  }
  return st;
}

std::vector<BlockDigest> SegmentDigestReader::Finish() {
  if (in_segment_ > 0) {
    done_.push_back(sha_.Finish());
    sha_.Reset();
    in_segment_ = 0;
  }
  std::vector<BlockDigest> out;
  out.swap(done_);
  return out;
}

}  // namespace ostrel
