// The emulator's storage: vaults, their archives and the multipart uploads in
// progress, kept on disk under one data directory so that a restarted
// emulator serves what it stored before, uploads in progress included.
//
//   vaults/<vault>/vault.json            the vault's description
//   vaults/<vault>/archives/<key>.json   one archive: name, type, size, ETag,
//                                        times, and its object (key: SHA-256
//                                        of the name, so any name is safe)
//   objects/<id>/<i>                     an archive's bytes, segment i
//   uploads/<id>/upload.json, <n>        a multipart upload and its parts
//   tmp/                                 bodies being received
//
// Bodies are received into tmp/ and renamed into place once complete, so a
// reader never sees half a body. A multipart upload's parts are renamed into
// the upload's directory as they complete; finishing it writes the archive's
// description first and then renames the upload's directory into objects/,
// so the archive's segments are the parts themselves and nothing is copied.
// Open() rolls a finish interrupted between the two steps forward and removes
// objects nothing refers to. Metadata is written to a temporary file and
// renamed over the old one.
//
// Thread safety: every member may be called from any thread. One mutex guards
// the in-memory state and the metadata files; body bytes are written and read
// outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "emulator/archive_hash.h"
#include "service/replies.h"

namespace ostrel::emu {

// The result of a storage operation: code 0 on success, else the HTTP status
// that describes the failure (400, 404, 409, 500) and a text for the reply.
struct Outcome {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
  static Outcome OK() { return {}; }
  static Outcome Fail(int code, std::string message) { return {code, std::move(message)}; }
};

// An archive's bytes: segment files in an object directory, read-only once
// stored (but for Storage::DamageArchive). The archive's record and every reader hold it; once the archive is
// deleted or replaced (Doom) the directory goes with the last holder, so a
// download in progress finishes with the bytes it started with.
class StoredObject {
 public:
  StoredObject(std::string dir, std::vector<int64_t> segment_sizes);
  ~StoredObject();
  StoredObject(const StoredObject&) = delete;
  StoredObject& operator=(const StoredObject&) = delete;

  int64_t size() const { return size_; }
  const std::string& dir() const { return dir_; }
  const std::vector<int64_t>& segment_sizes() const { return sizes_; }
  // The segment holding byte `offset` (< size()) and that segment's start.
  size_t SegmentAt(int64_t offset, int64_t* segment_start) const;
  std::string SegmentPath(size_t i) const;
  void Doom();

 private:
  const std::string dir_;
  const std::vector<int64_t> sizes_;
  std::vector<int64_t> starts_;
  int64_t size_ = 0;
  std::atomic<bool> doomed_{false};
};

// Reads an object at any offset, keeping the current segment file open.
// One reader per stream; not thread-safe.
class ObjectReader {
 public:
  explicit ObjectReader(std::shared_ptr<StoredObject> object);
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Reads up to n bytes at `offset` (they may stop at a segment's end) into
  // buf. *got is 0 only at or past the end of the object.
  Status ReadAt(int64_t offset, char* buf, size_t n, size_t* got);
  int64_t size() const { return object_->size(); }

 private:
  std::shared_ptr<StoredObject> object_;
  int fd_ = -1;
  size_t segment_ = 0;
};

// A body being received into a file under tmp/: buffered large writes, the
// SHA-1 of every kBlkSize block computed on the way. Removes its file unless
// the storage took it over. One writer per body; not thread-safe.
class Staging {
 public:
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  Status Append(const char* data, size_t n);
  // Writes what is buffered and closes the file.
  Status Close();
  int64_t size() const { return hasher_.size(); }

 private:
  friend class Storage;
  Staging(std::string dir, std::string file, int fd);

  std::string dir_;   // a directory of its own under tmp/ (single PUT), or ""
  std::string file_;  // the file written
  int fd_;
  std::string buf_;
  BlockHasher hasher_{kBlkSize};
  bool taken_ = false;
};

class Storage {
 public:
  explicit Storage(std::string dir);
  ~Storage();

  // Creates the directory layout, empties tmp/, loads every vault, archive
  // and upload, rolls interrupted finishes forward and removes unreferenced
  // objects. Damaged entries are skipped and described in LoadWarnings().
  Status Open();
  std::vector<std::string> LoadWarnings() const;

  // --- vaults (names: 1 to 63 of A-Z a-z 0-9 - _, as they become the first
  // label of a host name) ---
  Outcome CreateVault(const std::string& vault, VaultInfo* info);
  // Fails on a vault that still holds archives; its open uploads go with it.
  Outcome DeleteVault(const std::string& vault);
  Outcome DescribeVault(const std::string& vault, VaultInfo* info) const;
  // Vaults in name order, from `offset`, at most `limit`.
  std::vector<VaultInfo> ListVaults(int64_t offset, int64_t limit) const;

  // --- archives (names: 1 to 1024 bytes of UTF-8 without NUL) ---
  // Archives of `vault` in byte order of their names, starting after
  // `marker`, whose names start with `prefix`, at most `limit`. *next_marker
  // is the last name returned when more follow, else "".
  Outcome ListArchives(const std::string& vault, const std::string& prefix,
                       const std::string& marker, int64_t limit, VaultInfo* vault_info,
                       std::vector<ArchiveInfo>* page, std::string* next_marker) const;
  Outcome FindArchive(const std::string& vault, const std::string& archive, ArchiveInfo* info,
                      std::shared_ptr<StoredObject>* object) const;
  Outcome DeleteArchive(const std::string& vault, const std::string& archive);
  // Inverts `length` bytes of the archive's stored content from `offset`,
  // in place: its description and Hash stay, so what it serves no longer
  // matches them (damage at rest, for tests and the demo). Downloads in
  // progress see the change. 400 when the range is not inside the archive.
  Outcome DamageArchive(const std::string& vault, const std::string& archive, int64_t offset,
                        int64_t length);
  std::vector<std::string> ArchiveNames(const std::string& vault) const;

  // --- single PUT: BeginPut, Append/Close the body, then CommitPut ---
  Outcome BeginPut(const std::string& vault, const std::string& archive,
                   std::unique_ptr<Staging>* staging);
  // Stores the closed body as the archive (replacing one of that name).
  Outcome CommitPut(const std::string& vault, const std::string& archive,
                    const std::string& mime_type, std::unique_ptr<Staging> staging,
                    ArchiveInfo* info);

  // --- multipart upload ---
  Outcome InitUpload(const std::string& vault, const std::string& archive,
                     std::string* upload_id);
  // Checks that the upload exists for this vault and archive and that the
  // part number is usable, and opens a staging file for the part.
  Outcome BeginPart(const std::string& upload_id, const std::string& vault,
                    const std::string& archive, int64_t part, std::unique_ptr<Staging>* staging);
  // Makes the closed body part `part` of the upload (replacing an earlier
  // one); *etag is the part's ETag (hex SHA-1 of its bytes).
  Outcome CommitPart(const std::string& upload_id, int64_t part,
                     std::unique_ptr<Staging> staging, std::string* etag);
  // Assembles parts 0 .. etags.size()-1 in order into the archive: each part
  // must be present with that ETag (surrounding double quotes ignored),
  // every part but the last must hold kBlkSize bytes and the last 1 to
  // kBlkSize. No ETag at all makes an empty archive. On failure the upload
  // stays open.
  Outcome FinishUpload(const std::string& upload_id, const std::string& vault,
                       const std::string& archive, const std::vector<std::string>& etags,
                       const std::string& mime_type, ArchiveInfo* info);
  std::vector<std::string> OpenUploads() const;

 private:
  struct ArchiveEntry {
    ArchiveInfo info;
    std::shared_ptr<StoredObject> object;
  };
  struct Vault {
    VaultInfo info;
    std::map<std::string, ArchiveEntry> archives;  // byte order of names
  };
  struct Part {
    int64_t size = 0;
    Sha1Digest digest{};
  };
  struct Upload {
    std::string vault, archive;
    int64_t create_time = 0;
    std::map<int64_t, Part> parts;
  };

  std::string VaultDir(const std::string& vault) const;
  std::string ArchiveMetaPath(const std::string& vault, const std::string& archive) const;
  Status WriteArchiveMeta(const std::string& vault, const ArchiveEntry& e, const std::string& object_id);
  // Replaces (or adds) the archive under mu_: writes its description and
  // dooms the object it replaces.
  Status InstallArchive(Vault& v, ArchiveInfo info, std::shared_ptr<StoredObject> object,
                        const std::string& object_id);
  Outcome NewStaging(std::unique_ptr<Staging>* staging, bool own_dir);
  void LoadVault(const std::string& name);
  void LoadUploads();
  void CollectGarbage();

  const std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, Vault> vaults_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> warnings_;
};

}  // namespace ostrel::emu
