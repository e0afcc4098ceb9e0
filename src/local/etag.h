// The content ETag of a local file: the file's count of BLKSIZE blocks (4
// bytes, little-endian) followed by a SHA-1 digest (20 bytes), written in
// URL-safe Base64 (32 characters). Small files hash in one pass; larger ones
// hash each block separately and then hash the concatenated block digests.
//
// Thread safety: the functions keep no state between calls and may run on any
// thread. A big file is hashed on several threads internally; the result is
// the same as a sequential pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_stream.h"
#include "base/status.h"
#include "base/writer.h"
#include "local/digest.h"
#include "local/file_stamp.h"

namespace ostrel {

// The hashing block and the block size of multipart uploads and downloads.
inline constexpr int64_t BLKSIZE = 4194304;

// The ETag the rest of the tool uses (resume records, sync index): a file of
// exactly BLKSIZE bytes is hashed block by block. On failure *etag is empty
// and the error (already logged) carries the system's text; a read error
// fails too rather than yielding a value over partial content.
Status Etag(const std::string& filename, std::string* etag);
// Etag, and in *kept the hash with the file's stamp at the start of the
// hash, when that stamp can vouch for it later (local/file_stamp.h); else
// *kept is empty.
Status Etag(const std::string& filename, std::string* etag, StampedHash* kept);
// The ETag of a file whose stamp is now `now`: kept->etag while that hash
// still holds (StampedHash::HoldsFor), else Etag(filename, etag, kept), which
// keeps the new hash when it can. `fd` >= 0: the file already open for
// reading under that name (read with pread from offset 0, not closed here),
// hashed in place of a new open.
Status EtagUnlessKept(const std::string& filename, const FileStamp& now, StampedHash* kept,
                      std::string* etag, int fd = -1);

// The ETag the `ETag` command prints: identical to Etag except that a file of
// exactly BLKSIZE bytes is hashed in one pass.
Status ETag(const std::string& file, std::string* etag);

// The SHA-1 digest of one BLKSIZE block (the last block of a stream may be
// shorter).
using BlockDigest = std::array<unsigned char, 20>;

// The Etag of `size` bytes whose BLKSIZE blocks have the digests `blocks`, in
// order: what Etag gives for a file holding those bytes, composed without
// reading them again (a download whose workers hashed the blocks they wrote).
// `blocks` holds one digest per block (none for 0 bytes).
std::string ComposeEtag(int64_t size, const std::vector<BlockDigest>& blocks);

// The digests of the BLKSIZE blocks `blocks` (numbered from 0, the last
// block ending with the file) of the file `path`, which must hold exactly
// `size` bytes (blocks an earlier run saved, hashed when a download
// resumes): (*digests)[b] for each b; *digests is sized to the file's block
// count. Read on several threads, like Etag.
Status FileBlockDigests(const std::string& path, int64_t size, const std::vector<int64_t>& blocks,
                        std::vector<BlockDigest>* digests);
// The same for the open file `fd` (readable; named `path` in messages).
Status FileBlockDigests(int fd, const std::string& path, int64_t size,
                        const std::vector<int64_t>& blocks, std::vector<BlockDigest>* digests);

// The SHA-1 digest of one block as its bytes pass (a download worker's
// block). Not thread-safe: one per block.
class BlockSha1 {
 public:
  BlockSha1();
  ~BlockSha1();
  BlockSha1(const BlockSha1&) = delete;
  BlockSha1& operator=(const BlockSha1&) = delete;
  void Update(std::string_view data);
  BlockDigest Finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The Etag of a byte stream, hashed as it passes (a download as it arrives,
// a file as it is sent): equal to Etag of a file holding the same bytes.
//
// The caller's thread only copies the bytes into a BLKSIZE block buffer;
// full blocks are hashed on helper threads (started with the first full
// block, at most one per CPU up to 4, joined by Finish or the destructor),
// so hashing runs beside the transfer instead of adding to its time. At
// most helpers + 1 block buffers exist; Update waits for a free one when
// hashing falls behind. A stream shorter than a block starts no thread.
//
// Thread safety: Update, Finish and size are called from one thread at a
// time (one hasher per stream); the helpers are internal.
class EtagHasher {
 public:
  EtagHasher();
  ~EtagHasher();
  EtagHasher(const EtagHasher&) = delete;
  EtagHasher& operator=(const EtagHasher&) = delete;

  void Update(std::string_view data);
  // The Etag of every byte given so far; the hasher starts a new stream
  // afterwards. It writes through what is held back (see Flush).
  std::string Finish();

  // Every byte given to Update is also written to `w` (not owned; it must
  // outlive the hasher), from the block buffer the bytes are copied into
  // anyway, in pieces of about 1 MiB: a caller handed small pieces (16 KiB
  // from the HTTP layer) makes no small writes and no copy of its own. Set
  // before the first Update.
  void WriteThrough(Writer* w) { through_ = w; }
  // Writes what Update holds back; the first failure of the writer, which
  // Update also keeps (see through_error) and after which nothing more is
  // written.
  Status Flush();
  const Status& through_error() const { return through_error_; }

 private:
  struct Pool;
  // Hands the filled block buffer over for hashing; `last`: the stream's
  // last block.
  void Submit(bool last);

  std::unique_ptr<Pool> pool_;
  int64_t size_ = 0;
  Writer* through_ = nullptr;
  size_t through_done_ = 0;  // bytes of the current block written through
  Status through_error_;
};

// An ETag as a reply header carries it, without its surrounding double
// quotes.
std::string EtagFromHeader(std::string_view value);

// A reader that hashes everything it passes on from `r` into `h`. Neither is
// owned; both must outlive it.
class EtagReader : public BodyReader {
 public:
  EtagReader(BodyReader* r, EtagHasher* h) : r_(r), h_(h) {}
  Status Read(char* buf, size_t n, size_t* got) override;

 private:
  BodyReader* r_;
  EtagHasher* h_;
};

// A reader that passes on what it reads from `r` (not owned) and hashes it
// in segments of `segment` bytes, the last one shorter: the digests of the
// bytes as they were read, for a check of what was sent against what was
// hashed before. Not thread-safe: one per stream.
class SegmentDigestReader : public BodyReader {
 public:
  SegmentDigestReader(BodyReader* r, int64_t segment) : r_(r), segment_(segment) {}
  Status Read(char* buf, size_t n, size_t* got) override;
  // The digest of each segment read, a last partial one included; the
  // reader starts afresh afterwards.
  std::vector<BlockDigest> Finish();

 private:
  BodyReader* r_;
  const int64_t segment_;
  Sha1 sha_;
  int64_t in_segment_ = 0;  // bytes of the current segment hashed so far
  std::vector<BlockDigest> done_;
};

}  // namespace ostrel
