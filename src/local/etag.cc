#include "local/etag.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/scope_guard.h"
#include "log/logext.h"

namespace ostrel {
namespace {

Status Compute(const std::string& path, bool wholeAtBlkSize, std::string* etag) {
  etag->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Status st = Status::Error("open " + path + ": " + std::strerror(errno));
    LOG_ERROR(st.message());
    return st;
  }
  ScopeGuard closer([fd] { ::close(fd); });
  struct stat sb;
  if (::fstat(fd, &sb) != 0) {
    Status st = Status::Error("stat " + path + ": " + std::strerror(errno));
    LOG_ERROR(st.message());
    return st;
  }
  const int64_t size = sb.st_size;
  const uint32_t n = static_cast<uint32_t>(size / BLKSIZE + (size % BLKSIZE != 0 ? 1 : 0));
  const bool onePass = wholeAtBlkSize ? size <= BLKSIZE : size < BLKSIZE;

  std::vector<unsigned char> buf(BLKSIZE);
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  ScopeGuard freer([&] {
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(inner);
  });
  EVP_DigestInit_ex(outer, EVP_sha1(), nullptr);
  int64_t off = 0;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dl = 0;
  while (off < size) {
    const int64_t want = std::min<int64_t>(BLKSIZE, size - off);
    int64_t got = 0;
    while (got < want) {
      ssize_t r = ::pread(fd, buf.data() + got, want - got, off + got);
      if (r < 0) {
        if (errno == EINTR) continue;
        Status st = Status::Error("read " + path + ": " + std::strerror(errno));
        LOG_ERROR(st.message());
        return st;
      }
      if (r == 0) break;
      got += r;
    }
    if (onePass) {
      EVP_DigestUpdate(outer, buf.data(), got);
    } else {
      EVP_DigestInit_ex(inner, EVP_sha1(), nullptr);
      EVP_DigestUpdate(inner, buf.data(), got);
      EVP_DigestFinal_ex(inner, d, &dl);
      EVP_DigestUpdate(outer, d, dl);
    }
    if (got < want) break;
    off += got;
  }
  EVP_DigestFinal_ex(outer, d, &dl);
  std::string raw(4 + 20, '\0');
  raw[0] = static_cast<char>(n & 0xff);
  raw[1] = static_cast<char>((n >> 8) & 0xff);
  raw[2] = static_cast<char>((n >> 16) & 0xff);
  raw[3] = static_cast<char>((n >> 24) & 0xff);
  std::memcpy(raw.data() + 4, d, 20);
  *etag = Base64Url(raw);
  return Status::OK();
}

}  // namespace

Status Etag(const std::string& filename, std::string* etag) { return Compute(filename, false, etag); }
Status ETag(const std::string& file, std::string* etag) { return Compute(file, true, etag); }

}  // namespace ostrel
