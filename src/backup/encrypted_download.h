// The sealed data archive fetched into a temporary file, opened in place:
// chunk i (at i * BLKSIZE) is authenticated and its plaintext written at
// i * kChunkPlain, which never passes what is still to be read; the file is
// then cut to the plaintext's size, and the plaintext's ETag must be the
// content ETag the manifest names. Any chunk that does not authenticate, or
// a plaintext of another ETag, is an error naming the archive as damaged
// (the caller removes the file).
//
// Thread safety: one call per file; any number at once.
#pragma once

#include <cstdint>
#include <string>

#include "backup/encrypted_format.h"
#include "base/status.h"

namespace ostrel {

Status UnsealInPlace(const RepoKey& key, const std::string& archive, int fd, int64_t sealed_size,
                     int64_t plain_size, const std::string& want_etag, std::string* etag);

}  // namespace ostrel
