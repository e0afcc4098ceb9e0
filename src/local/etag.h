// The content ETag of a local file: the file's count of BLKSIZE blocks (4
// bytes, little-endian) followed by a SHA-1 digest (20 bytes), written in
// URL-safe Base64 (32 characters). Small files hash in one pass; larger ones
// hash each block separately and then hash the concatenated block digests.
//
// Thread safety: the functions keep no state between calls and may run on any
// thread. A big file is hashed on several threads internally; the result is
// the same as a sequential pass.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace ostrel {

// The hashing block and the block size of multipart uploads and downloads.
inline constexpr int64_t BLKSIZE = 4194304;

// The ETag the rest of the tool uses (resume records, sync index): a file of
// exactly BLKSIZE bytes is hashed block by block. On failure *etag is empty
// and the error (already logged) carries the system's text; a read error
// fails too rather than yielding a value over partial content.
Status Etag(const std::string& filename, std::string* etag);

// The ETag the `ETag` command prints: identical to Etag except that a file of
// exactly BLKSIZE bytes is hashed in one pass.
Status ETag(const std::string& file, std::string* etag);

}  // namespace ostrel
