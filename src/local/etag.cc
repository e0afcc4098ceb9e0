#include "local/etag.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/scope_guard.h"
#include "base/syserror.h"
#include "log/logext.h"

namespace ostrel {
namespace {

constexpr size_t kDigestLen = 20;
// Reads go through a buffer that stays in the core's cache while SHA-1 runs
// over it; 1 MiB is large enough that the read calls themselves cost nothing.
constexpr int64_t kChunk = 1 << 20;
// From this many blocks on, a file is hashed on several threads.
constexpr int64_t kParallelBlocks = 4;
constexpr unsigned kMaxThreads = 8;

const EVP_MD* Sha1() {
  // Fetched once: a fetch per digest would take the provider's lock per block.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// One worker's state: its read buffer and its SHA-1 context, made once per
// hashing call and reused for every block the worker takes.
class Hasher {
 public:
  Hasher(int fd, int64_t bufSize) : fd_(fd), buf_(static_cast<size_t>(bufSize)), ctx_(EVP_MD_CTX_new()) {}
  bool ok() const { return ctx_ != nullptr; }

  // SHA-1 of the bytes [off, off+len) (fewer at the end of the file) into
  // out[0..20). Returns 0 or the errno of a failed read.
  int HashRange(int64_t off, int64_t len, unsigned char* out) {
    if (EVP_DigestInit_ex2(ctx_.get(), Sha1(), nullptr) != 1) return ENOMEM;
    if (int err = Feed(off, len); err != 0) return err;
    unsigned int dl = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &dl) != 1) return ENOMEM;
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
      if (EVP_DigestUpdate(ctx_.get(), buf_.data(), static_cast<size_t>(r)) != 1) return ENOMEM;
      done += r;
    }
    return 0;
  }

  int fd_;
  std::vector<unsigned char> buf_;
  MdCtx ctx_;
};

// The block digests of blocks [0, n) into digests (n * 20 bytes), on up to
// kMaxThreads threads taking blocks in file order from a shared counter.
// Returns 0 or the errno of the first failed read.
int HashBlocks(int fd, int64_t n, unsigned char* digests) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned threads = static_cast<unsigned>(std::min<int64_t>({int64_t{hw}, int64_t{kMaxThreads}, n}));
  if (n < kParallelBlocks) threads = 1;

  std::atomic<int64_t> next{0};
  std::atomic<int> firstErr{0};
  auto work = [&] {
    Hasher h(fd, std::min(kChunk, BLKSIZE));
    if (!h.ok()) {
      int expected = 0;
      firstErr.compare_exchange_strong(expected, ENOMEM);
      return;
    }
    for (;;) {
      if (firstErr.load(std::memory_order_relaxed) != 0) return;
      int64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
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

Status Compute(const std::string& path, bool wholeAtBlkSize, std::string* etag) {
  etag->clear();
  // O_NONBLOCK: a FIFO would otherwise hold the open until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Status st = PathError("open", path, errno);
    LOG_ERROR(st);
    return st;
  }
  ScopeGuard closer([fd] { ::close(fd); });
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
  const int64_t blocks = size / BLKSIZE + (size % BLKSIZE != 0 ? 1 : 0);
  const uint32_t n = static_cast<uint32_t>(blocks);
  const bool onePass = wholeAtBlkSize ? size <= BLKSIZE : size < BLKSIZE;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  unsigned char digest[kDigestLen];
  int err = 0;
  if (onePass) {
    // The bytes up to the size read above, like the blocks below: a file that
    // grows meanwhile (or a device without a size) is not read without end.
    Hasher h(fd, std::clamp<int64_t>(size, 4096, kChunk));
    err = h.ok() ? h.HashRange(0, size, digest) : ENOMEM;
  } else {
    std::vector<unsigned char> digests(static_cast<size_t>(blocks) * kDigestLen);
    err = HashBlocks(fd, blocks, digests.data());
    if (err == 0) {
      MdCtx outer(EVP_MD_CTX_new());
      unsigned int dl = 0;
      if (!outer || EVP_DigestInit_ex2(outer.get(), Sha1(), nullptr) != 1 ||
          EVP_DigestUpdate(outer.get(), digests.data(), digests.size()) != 1 ||
          EVP_DigestFinal_ex(outer.get(), digest, &dl) != 1)
        err = ENOMEM;
    }
  }
  if (err != 0) {
    Status st = PathError("read", path, err);
    LOG_ERROR(st);
    return st;
  }

  unsigned char raw[4 + kDigestLen];
  raw[0] = static_cast<unsigned char>(n & 0xff);
  raw[1] = static_cast<unsigned char>((n >> 8) & 0xff);
  raw[2] = static_cast<unsigned char>((n >> 16) & 0xff);
  raw[3] = static_cast<unsigned char>((n >> 24) & 0xff);
  std::memcpy(raw + 4, digest, kDigestLen);
  *etag = Base64Url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  return Status::OK();
}

}  // namespace

Status Etag(const std::string& filename, std::string* etag) { return Compute(filename, false, etag); }
Status ETag(const std::string& file, std::string* etag) { return Compute(file, true, etag); }

}  // namespace ostrel
