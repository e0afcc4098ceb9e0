// The requests a snapshot command makes of its repository beyond the data
// uploads: the paged listing of one of its prefixes, the upload of a small
// archive (a lock, a manifest) from a local file, the download of a small
// archive (a manifest) into memory, verified against its listed Hash, and
// the deletion of an archive.
//
// Nothing here logs; every failure is returned with a text naming the
// archive and what went wrong.
//
// Thread safety: any thread; each call makes its own requests.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "service/replies.h"

namespace ostrel {

// Every archive of `vault` whose name begins with `prefix`, in the listing's
// order (byte order of names), through every page.
Status ListRepoArchives(const Config& cfg, const std::string& vault, const std::string& prefix,
                        std::vector<ArchiveInfo>* out);

// Stores the local file `path` as `archive` (the single-request upload, with
// its retries and its check of what the service stored).
Status PutRepoArchive(const Config& cfg, const std::string& vault, const std::string& archive,
                      const std::string& path);

// Downloads `archive` into *body, at most `max_bytes`. With a non-empty
// `listed_hash` the ETag of what arrived must equal it: a body damaged on the
// way is fetched a second time, a second mismatch is an error. The service
// serves an archive without activation (the emulator does); should it refuse
// the download (403 or 409), the archive is activated once and fetched
// again.
Status FetchRepoArchive(const Config& cfg, const std::string& vault, const std::string& archive,
                        const std::string& listed_hash, int64_t max_bytes, std::string* body);

// Deletes `archive`; one the service no longer has (404) counts as deleted.
Status DeleteRepoArchive(const Config& cfg, const std::string& vault, const std::string& archive);

}  // namespace ostrel
