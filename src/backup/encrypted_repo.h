// The names and manifests of a repository that may be encrypted: with a
// key (backup/keys.h) data archives are named by SealedContentName and
// manifests are stored (and cached) sealed; without one, as they are.
//
// Thread safety: pure functions over a read-only key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/encrypted_format.h"
#include "base/status.h"

namespace ostrel {

// NAME/data/<name> of the content `etag`.
std::string RepoDataName(const RepoKey* key, std::string_view repo, std::string_view etag);

// Whether a name below NAME/data/ is one this repository's data archives
// have (a content ETag, or 64 hex digits when encrypted).
bool IsRepoDataName(const RepoKey* key, std::string_view name);

// The stored form of the manifest `text` of the archive `archive`: sealed
// with a key, else the text itself.
Status StoredManifest(const RepoKey* key, std::string_view archive, std::string_view text,
                      std::string* out);
// The manifest text of what `archive` stores, in place; an error naming the
// archive as damaged when it does not authenticate.
Status ManifestOfStored(const RepoKey* key, std::string_view archive, std::string* stored);

}  // namespace ostrel
