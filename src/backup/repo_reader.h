// What a restore and a check read of a snapshot repository in the vault
// (backup/manifest.h for its layout): the listing of its manifests or of its
// data, a manifest (from the local cache, or downloaded once, verified and
// cached), and a data archive's content ETag, taken as it arrives and
// discarded.
//
// Downloads are retried as the transfers are (transfer/retry.h); failures
// are returned, not logged: the command names what it was doing.
//
// Thread safety: ReadArchiveEtag may run on many threads at once; the
// others on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "tree/vault_listing.h"

namespace ostrel {

class RepoKey;

// The snapshot ids the listing `snapshots` (of RepoSnapshotPrefix(repo))
// names, oldest first (ids sort by time). Names that are no id are left out.
std::vector<std::string> SnapshotIdsOf(const VaultListing& snapshots, const std::string& repo);

// `wanted` ("latest" for the newest) among `ids` (sorted): its id in *id,
// or an error naming what was asked for.
Status PickSnapshot(const std::vector<std::string>& ids, const std::string& wanted,
                    std::string* id);

// The manifest of snapshot `id`: the local cache's copy (when `listed`, the
// listing's size and Hash, is given: while its ETag is that Hash), else the
// archive NAME/snapshots/<id> downloaded (checked against `listed`) and
// written to the cache.
// The text is the archive's content as stored (and cached): for an
// encrypted repository (`key`) sealed, and checked to open with the key
// before it is cached.
Status LoadManifest(const Config& cfg, const std::string& vault, const std::string& repo,
                    const std::string& id, const ListedArchive* listed, std::string* text,
                    const RepoKey* key = nullptr);

// Downloads `archive` (whose size is `size`) and sets *etag to the content
// ETag of what arrived, which is not kept anywhere. What arrived must be
// `size` bytes long.
Status ReadArchiveEtag(const Config& cfg, const std::string& vault, const std::string& archive,
                       int64_t size, std::string* etag);

}  // namespace ostrel
