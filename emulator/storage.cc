/*
 * Keeps vaults, archives and multipart uploads as plain files under one directory, with maps in
 * memory that answer lookups. Incoming bytes go to a Staging file with no lock held; a commit then
 * takes mu_, looks the target up again, renames the bytes into place and updates the map. A JSON
 * description is what makes a directory a vault or an upload, and stored bytes an archive. Open
 * must run first: it loads vaults, then uploads, then deletes what neither refers to. Archive
 * bytes belong to a StoredObject shared with readers, so a deleted archive's files last until its
 * last holder lets go.
 */
#include "emulator/storage.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/syserror.h"
#include "base/utf8.h"

namespace ostrel::emu {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Staging gathers this many bytes before it hashes and writes them, save for the rest at Close;
// HashPartFile reads in pieces of this size.
constexpr size_t kWriteChunk = 1 << 20;
constexpr int64_t kMaxParts = 1 << 20;  // 4 TiB of 4 MiB parts
constexpr size_t kMaxArchiveName = 1024;
// SHA-1 of no bytes: the digest of an empty part.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Makes 32 lowercase hex digits from 16 random bytes, the high half of each byte first: 0xaf gives
// "af". The result names staged files, uploads and objects, and IsId accepts just this form.
std::string RandomId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The CSPRNG failing is not recoverable here; ids must never collide.
    std::abort();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// Guards ids read back from disk: LoadVault joins the one in an archive description into paths, so
// a slash or a dot must not get through.
bool IsId(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The name becomes a directory name as it stands in VaultDir, so dots and slashes have to be
// refused.
bool ValidVaultName(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Outcome CheckVaultName(const std::string& vault) {
  if (!ValidVaultName(vault)) {
    return Outcome::Fail(400, "invalid vault name: it must be 1 to 63 letters, digits, '-' or '_'");
  }
  return Outcome::OK();
}

// LoadVault applies this to names read from disk as well. The limit counts bytes, not characters:
// 512 two-byte characters pass, 513 do not.
Outcome CheckArchiveName(const std::string& archive) {
  if (archive.empty()) return Outcome::Fail(400, "archive name is empty");
  if (archive.size() > kMaxArchiveName) {
    return Outcome::Fail(400, "archive name is longer than 1024 bytes");
  }
  if (archive.find('\0') != std::string::npos) {
    return Outcome::Fail(400, "archive name holds a NUL byte");
  }
  // The name is later written with json's dump(), which throws on invalid UTF-8.
  if (!ostrel::ValidUtf8(archive)) return Outcome::Fail(400, "archive name is not valid UTF-8");
  return Outcome::OK();
}

// Turns an archive name into a file name. Archive names may hold slashes and run to 1024 bytes, so
// the hash stands in for them, and the real name is kept inside the description.
std::string NameKey(const std::string& name) {
  Sha256Hasher h;
  h.Update(name.data(), name.size());
  return h.FinalHex();
}

// write may take fewer bytes than asked, so p and n move on by what it took until nothing is left.
// On failure the file keeps what was written so far. An n of 0 writes nothing and gives OK.
Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status::OK();
}

// Replaces what out held, so a caller can reuse one string for many files. After a read error it
// returns false and out holds the bytes read up to then.
bool ReadSmallFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return r == 0;
    }
    out->append(buf, static_cast<size_t>(r));
  }
}

// Leaves the target of v alone when the key is missing or has another type. LoadVault ignores the
// result for optional fields, which then keep their initial values.
bool GetInt(const json& j, const char* key, int64_t* v) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  *v = it->get<int64_t>();
  return true;
}

bool GetString(const json& j, const char* key, std::string* v) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  *v = it->get<std::string>();
  return true;
}

// SHA-1 of a whole file of at most one block (a part found at start-up).
bool HashPartFile(const std::string& path, int64_t* size, Sha1Digest* digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  BlockHasher h(kBlkSize);
  std::string buf(kWriteChunk, '\0');
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    // No early return here: the loop ends on the next line, and the descriptor still gets closed.
    if (r < 0) ok = false;
    if (r <= 0) break;
    h.Update(buf.data(), static_cast<size_t>(r));
  }
  ::close(fd);
  *size = h.size();
  auto digests = h.Finish();
  // More than one digest means the file is longer than a block, which CommitPart refuses.
  // LoadUploads deletes a file that fails here.
  if (!ok || digests.size() > 1) return false;
  if (digests.empty()) return ParseHexDigest(kEmptySha1, digest);
  *digest = digests[0];
  return true;
}

json VaultJson(const VaultInfo& v) {
  return json{{"VaultName", v.VaultName},
              {"VaultId", v.VaultId},
              {"CreateTime", v.CreateTime},
              {"ModifyTime", v.ModifyTime}};
}

}  // namespace

// ---------------------------------------------------------------- objects

StoredObject::StoredObject(std::string dir, std::vector<int64_t> segment_sizes)
    : dir_(std::move(dir)), sizes_(std::move(segment_sizes)) {
  // starts_ holds running sums: segments of 4, 4 and 2 bytes give starts 0, 4 and 8 and a total of
  // 10. SegmentAt does a binary search on them, so they must stay in ascending order.
  starts_.reserve(sizes_.size());
  for (int64_t s : sizes_) {
    starts_.push_back(size_);
    size_ += s;
  }
}

// Runs when the last shared_ptr goes, so a reader that still holds a deleted or replaced archive
// can finish. Without Doom the files stay, as they must when the emulator merely shuts down.
StoredObject::~StoredObject() {
  if (doomed_.load()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Only marks the object. DeleteArchive and InstallArchive call it once the description on disk is
// gone or replaced, so that a description does not outlive its files.
void StoredObject::Doom() { doomed_.store(true); }

size_t StoredObject::SegmentAt(int64_t offset, int64_t* segment_start) const {
  // The last segment starting at or before offset (segments may be empty
  // only in an empty object, which has none).
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  // Steps back one from the first start past offset. With starts 0, 4 and 8, offset 5 finds the 8
  // at index 2 and yields segment 1, which starts at 4.
  size_t i = it == starts_.begin() ? 0 : static_cast<size_t>(it - starts_.begin() - 1);
  *segment_start = starts_.empty() ? 0 : starts_[i];
  return i;
}

std::string StoredObject::SegmentPath(size_t i) const { return dir_ + "/" + std::to_string(i); }

ObjectReader::ObjectReader(std::shared_ptr<StoredObject> object) : object_(std::move(object)) {}

ObjectReader::~ObjectReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads from one segment at most, so got may be less than n and the caller has to go on from
// offset plus got. OK with got at 0 means the end of the object, or an n of 0. The descriptor is
// kept between calls without a lock, so a reader serves one thread at a time.
Status ObjectReader::ReadAt(int64_t offset, char* buf, size_t n, size_t* got) {
  *got = 0;
  if (offset >= object_->size() || n == 0) return Status::OK();
  int64_t start = 0;
  size_t seg = object_->SegmentAt(offset, &start);
  // Reads in sequence open a file only on crossing into another segment. A failed open leaves fd_
  // negative, so the next call tries again.
  if (fd_ < 0 || seg != segment_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(object_->SegmentPath(seg).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return PathError("open", object_->SegmentPath(seg), errno);
    segment_ = seg;
  }
  int64_t in_seg = offset - start;
  // Stops at the end of the segment: with segments of 4, 4 and 2 bytes, asking for 10 at offset 5
  // wants 3 bytes, from position 1 of segment 1.
  size_t want = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(n), object_->segment_sizes()[seg] - in_seg));
  for (;;) {
    ssize_t r = ::pread(fd_, buf, want, in_seg);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PathError("read", object_->SegmentPath(seg), errno);
    // want is above zero here, so a result of 0 means that the file on disk is too short, not that
    // the object has ended.
    if (r == 0) {
      return Status::Error("read " + object_->SegmentPath(seg) + ": segment is shorter than recorded");
    }
    *got = static_cast<size_t>(r);
    return Status::OK();
  }
}

// ---------------------------------------------------------------- staging

Staging::Staging(std::string dir, std::string file, int fd)
    : dir_(std::move(dir)), file_(std::move(file)), fd_(fd) {
  buf_.reserve(kWriteChunk);
}

// A commit that returns before setting taken_ leads here, so its staged bytes are removed without
// any cleanup of its own. A put owns a whole directory, a part just one file with dir_ empty.
Staging::~Staging() {
  if (fd_ >= 0) ::close(fd_);
  if (taken_) return;
  std::error_code ec;
  if (!dir_.empty()) {
    fs::remove_all(dir_, ec);
  } else {
    ::unlink(file_.c_str());
  }
}

// Fills buf_ and passes on full chunks only, to the hasher and the file alike. With 1000000 bytes
// waiting, a call with 100000 takes 48576 to complete the chunk of 1048576, writes it, and keeps
// the other 51424.
Status Staging::Append(const char* data, size_t n) {
  if (fd_ < 0) return Status::Error("write " + file_ + ": file is closed");
  while (n > 0) {
    // buf_ is shorter than a chunk between calls, so take is at least 1 and the loop always
    // advances.
    size_t take = std::min(n, kWriteChunk - buf_.size());
    buf_.append(data, take);
    data += take;
    n -= take;
    if (buf_.size() == kWriteChunk) {
      hasher_.Update(buf_.data(), buf_.size());
      Status st = WriteAll(fd_, buf_.data(), buf_.size(), file_);
      // Cleared after a failed write too, which keeps that bound for a later call.
      buf_.clear();
      if (!st.ok()) return st;
    }
  }
  return Status::OK();
}

// Must run before the hasher is finished, because the last bytes short of a full chunk reach the
// hasher and the file only here. A second call finds fd_ at -1 and returns OK, while a later
// Append fails.
Status Staging::Close() {
  if (fd_ < 0) return Status::OK();
  hasher_.Update(buf_.data(), buf_.size());
  Status st = WriteAll(fd_, buf_.data(), buf_.size(), file_);
  buf_.clear();
  buf_.shrink_to_fit();
  // A close error can be the first news of a failed write, so it counts, but it does not replace
  // an earlier error.
  if (::close(fd_) != 0 && st.ok()) st = PathError("close", file_, errno);
  fd_ = -1;
  return st;
}

// ---------------------------------------------------------------- storage

Storage::Storage(std::string dir) : dir_(std::move(dir)) {}
Storage::~Storage() = default;

std::string Storage::VaultDir(const std::string& vault) const { return dir_ + "/vaults/" + vault; }

std::string Storage::ArchiveMetaPath(const std::string& vault, const std::string& archive) const {
  return VaultDir(vault) + "/archives/" + NameKey(archive) + ".json";
}

// Rebuilds the maps from disk. The lock is held throughout, since the loading helpers use the maps
// without taking it themselves.
Status Storage::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const char* sub : {"vaults", "objects", "uploads", "tmp"}) {
    std::error_code ec;
    fs::create_directories(dir_ + "/" + sub, ec);
    if (ec) return Status::Error("mkdir " + dir_ + "/" + sub + ": " + ec.message());
  }
  std::error_code ec;
  // What lies in tmp belongs to requests that did not commit, so none of it is kept.
  for (const auto& e : fs::directory_iterator(dir_ + "/tmp", ec)) {
    std::error_code ec2;
    fs::remove_all(e.path(), ec2);
  }
  if (ec) return Status::Error("read " + dir_ + "/tmp: " + ec.message());
  vaults_.clear();
  uploads_.clear();
  warnings_.clear();
  for (const auto& e : fs::directory_iterator(dir_ + "/vaults", ec)) {
    if (e.is_directory()) LoadVault(e.path().filename().string());
  }
  if (ec) return Status::Error("read " + dir_ + "/vaults: " + ec.message());
  // The order matters: LoadVault may move an upload directory to objects, LoadUploads drops
  // uploads whose vault is not loaded, and CollectGarbage deletes what the first two did not take
  // up.
  LoadUploads();
  CollectGarbage();
  return Status::OK();
}

std::vector<std::string> Storage::LoadWarnings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return warnings_;
}

void Storage::LoadVault(const std::string& name) {
  std::string text;
  json j;
  // The tests run left to right and each needs the one before: the name is checked before it forms
  // a path, and the text is read before it is parsed. With these arguments parse returns a
  // discarded value on bad JSON instead of throwing.
  if (!ValidVaultName(name) || !ReadSmallFile(VaultDir(name) + "/vault.json", &text) ||
      (j = json::parse(text, nullptr, false)).is_discarded() || !j.is_object()) {
    warnings_.push_back("skipped vault directory " + VaultDir(name) + ": no readable vault.json");
    return;
  }
  Vault v;
  v.info.VaultName = name;
  GetString(j, "VaultId", &v.info.VaultId);
  GetInt(j, "CreateTime", &v.info.CreateTime);
  GetInt(j, "ModifyTime", &v.info.ModifyTime);

  std::error_code ec;
  fs::create_directories(VaultDir(name) + "/archives", ec);
  for (const auto& e : fs::directory_iterator(VaultDir(name) + "/archives", ec)) {
    const std::string meta = e.path().string();
    if (e.path().extension() != ".json") {
      fs::remove(e.path(), ec);  // a metadata write cut short
      continue;
    }
    json a;
    ArchiveInfo info;
    std::string object_id;
    // IsId has to pass before object_id is joined into the paths below. The fields tested here are
    // the ones an archive cannot do without; the rest are read leniently afterwards.
    if (!ReadSmallFile(meta, &text) || (a = json::parse(text, nullptr, false)).is_discarded() ||
        !a.is_object() || !GetString(a, "ArchiveName", &info.ArchiveName) ||
        !GetString(a, "Object", &object_id) || !IsId(object_id) || !a.contains("Segments") ||
        !a["Segments"].is_array()) {
      warnings_.push_back("removed unreadable archive description " + meta);
      fs::remove(e.path(), ec);
      continue;
    }
    info.VaultName = name;
    GetString(a, "MimeType", &info.MimeType);
    GetString(a, "Hash", &info.Hash);
    GetInt(a, "Size", &info.Size);
    GetInt(a, "CreateTime", &info.CreateTime);
    GetInt(a, "ModifyTime", &info.ModifyTime);
    std::vector<int64_t> sizes;
    for (const auto& s : a["Segments"]) {
      // -1 marks a size that is not an integer; the check of the files below then rejects the
      // archive.
      sizes.push_back(s.is_number_integer() ? s.get<int64_t>() : -1);
    }

    const std::string object_dir = dir_ + "/objects/" + object_id;
    const std::string upload_dir = dir_ + "/uploads/" + object_id;
    if (!fs::exists(object_dir) && fs::exists(upload_dir)) {
      // A finish that wrote this description but not yet moved the parts.
      fs::remove(upload_dir + "/upload.json", ec);
      // The finish may have stopped before it dropped the parts left out of the archive. With 3
      // segments, files 0 to 2 stay, while 3 or a name that is no number goes.
      for (const auto& p : fs::directory_iterator(upload_dir, ec)) {
        const std::string f = p.path().filename().string();
        char* end = nullptr;
        long long n = std::strtoll(f.c_str(), &end, 10);
        if (*end != '\0' || n < 0 || n >= static_cast<long long>(sizes.size())) fs::remove(p.path(), ec);
      }
      fs::rename(upload_dir, object_dir, ec);
    }
    // Compares lengths only. The contents are not hashed again, so an archive changed by
    // DamageArchive still loads.
    bool intact = true;
    int64_t total = 0;
    for (size_t i = 0; i < sizes.size() && intact; ++i) {
      struct stat st;
      std::string seg = object_dir + "/" + std::to_string(i);
      intact = sizes[i] >= 0 && ::stat(seg.c_str(), &st) == 0 && st.st_size == sizes[i];
      total += sizes[i];
    }
    if (!intact || total != info.Size || CheckArchiveName(info.ArchiveName).code != 0) {
      warnings_.push_back("removed archive " + info.ArchiveName + " of vault " + name +
                          ": its stored bytes are missing or damaged");
      // With its description gone the object directory is unreferenced, and CollectGarbage removes
      // it later in the same Open.
      fs::remove(e.path(), ec);
      continue;
    }
    ArchiveEntry entry{info, std::make_shared<StoredObject>(object_dir, std::move(sizes))};
    v.archives[info.ArchiveName] = std::move(entry);
  }
  vaults_[name] = std::move(v);
}

// Caller holds mu_ and has loaded the vaults. Part sizes and digests are not in upload.json, so
// each part file is read and hashed again, and start-up takes longer the more bytes open uploads
// hold.
void Storage::LoadUploads() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ + "/uploads", ec)) {
    const std::string id = e.path().filename().string();
    std::string text;
    json j;
    Upload up;
    if (!IsId(id) || !ReadSmallFile(e.path().string() + "/upload.json", &text) ||
        (j = json::parse(text, nullptr, false)).is_discarded() || !j.is_object() ||
        !GetString(j, "Vault", &up.vault) || !GetString(j, "Archive", &up.archive) ||
        vaults_.count(up.vault) == 0) {
      continue;  // removed by CollectGarbage
    }
    GetInt(j, "CreateTime", &up.create_time);
    std::error_code ec2;
    for (const auto& p : fs::directory_iterator(e.path(), ec2)) {
      const std::string f = p.path().filename().string();
      if (f == "upload.json") continue;
      char* end = nullptr;
      long long n = std::strtoll(f.c_str(), &end, 10);
      Part part;
      // Drops what cannot be a part: names that are not whole numbers from 0 to kMaxParts - 1, and
      // files that cannot be read or are longer than one block.
      if (f.empty() || *end != '\0' || n < 0 || n >= kMaxParts ||
          !HashPartFile(p.path().string(), &part.size, &part.digest)) {
        fs::remove(p.path(), ec2);
        continue;
      }
      up.parts[n] = part;
    }
    uploads_[id] = std::move(up);
  }
}

// Caller holds mu_ and has run both loads; before them nothing counts as in use, and every object
// and upload would be deleted. Typical finds are an object whose description was not written
// before a crash, or was deleted just before one.
void Storage::CollectGarbage() {
  std::set<std::string> referenced;
  for (const auto& [name, v] : vaults_) {
    for (const auto& [a, entry] : v.archives) {
      referenced.insert(fs::path(entry.object->dir()).filename().string());
    }
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ + "/objects", ec)) {
    if (referenced.count(e.path().filename().string()) == 0) {
      std::error_code ec2;
      fs::remove_all(e.path(), ec2);
    }
  }
  for (const auto& e : fs::directory_iterator(dir_ + "/uploads", ec)) {
    if (uploads_.count(e.path().filename().string()) == 0) {
      std::error_code ec2;
      fs::remove_all(e.path(), ec2);
    }
  }
}

// ---------------------------------------------------------------- vaults

Outcome Storage::CreateVault(const std::string& vault, VaultInfo* info) {
  Outcome o = CheckVaultName(vault);
  if (!o.ok()) return o;
  std::lock_guard<std::mutex> lock(mu_);
  if (vaults_.count(vault)) return Outcome::Fail(409, "vault already exists: " + vault);
  Vault v;
  v.info.VaultName = vault;
  v.info.VaultId = RandomId();
  v.info.CreateTime = v.info.ModifyTime = Now();
  std::error_code ec;
  fs::create_directories(VaultDir(vault) + "/archives", ec);
  if (ec) return Outcome::Fail(500, "mkdir " + VaultDir(vault) + ": " + ec.message());
  // vault.json is written last and the map entry follows it. LoadVault skips a directory without
  // this file, so a creation cut short gives no vault, and a new attempt reuses the directory.
  Status st = WriteFileAtomic(VaultDir(vault) + "/vault.json", VaultJson(v.info).dump(), 0644);
  if (!st.ok()) {
    fs::remove_all(VaultDir(vault), ec);
    return Outcome::Fail(500, st.message());
  }
  *info = v.info;
  vaults_[vault] = std::move(v);
  return Outcome::OK();
}

Outcome Storage::DeleteVault(const std::string& vault) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = vaults_.find(vault);
  if (it == vaults_.end()) return Outcome::Fail(404, "vault not found: " + vault);
  if (!it->second.archives.empty()) {
    return Outcome::Fail(409, "vault is not empty: " + vault + " holds " +
                                  std::to_string(it->second.archives.size()) + " archive(s)");
  }
  std::error_code ec;
  // Open uploads do not keep a vault from being deleted; they go with it. A part still being
  // received for one of them then gets a 404 from CommitPart.
  for (auto u = uploads_.begin(); u != uploads_.end();) {
    if (u->second.vault == vault) {
      fs::remove_all(dir_ + "/uploads/" + u->first, ec);
      u = uploads_.erase(u);
    } else {
      ++u;
    }
  }
  // Without its description the directory is no vault, whatever is left.
  if (::unlink((VaultDir(vault) + "/vault.json").c_str()) != 0 && errno != ENOENT) {
    return Outcome::Fail(500, PathError("unlink", VaultDir(vault) + "/vault.json", errno).message());
  }
  fs::remove_all(VaultDir(vault), ec);
  vaults_.erase(it);
  return Outcome::OK();
}

Outcome Storage::DescribeVault(const std::string& vault, VaultInfo* info) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = vaults_.find(vault);
  if (it == vaults_.end()) return Outcome::Fail(404, "vault not found: " + vault);
  *info = it->second.info;
  return Outcome::OK();
}

// Skips offset vaults and returns up to limit in the order of the map: offset 1 and limit 2 over
// a, b, c, d give b and c. An offset past the end gives an empty list.
std::vector<VaultInfo> Storage::ListVaults(int64_t offset, int64_t limit) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<VaultInfo> out;
  int64_t i = 0;
  for (const auto& [name, v] : vaults_) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (i++ >= offset) out.push_back(v.info);
  }
  return out;
}

// ---------------------------------------------------------------- archives

Outcome Storage::ListArchives(const std::string& vault, const std::string& prefix,
                              const std::string& marker, int64_t limit, VaultInfo* vault_info,
                              std::vector<ArchiveInfo>* page, std::string* next_marker) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto vit = vaults_.find(vault);
  if (vit == vaults_.end()) return Outcome::Fail(404, "vault not found: " + vault);
  *vault_info = vit->second.info;
  const auto& archives = vit->second.archives;
  page->clear();
  next_marker->clear();
  // The first name after the marker that can carry the prefix.
  auto it = marker < prefix ? archives.lower_bound(prefix) : archives.upper_bound(marker);
  // Names are sorted, so those with the prefix stand together and the first mismatch ends the
  // scan.
  for (; it != archives.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    // Reached only when one more matching name exists, so an empty next_marker means the last
    // page. With a limit of 2 over a, b, c the page is a, b and the marker b; the next call starts
    // after b and returns c.
    if (static_cast<int64_t>(page->size()) == limit) {
      *next_marker = page->back().ArchiveName;
      break;
    }
    page->push_back(it->second.info);
  }
  return Outcome::OK();
}

// Either output may be null. The shared_ptr handed out keeps the files in place after the lock is
// released, even if the archive is deleted or replaced meanwhile.
Outcome Storage::FindArchive(const std::string& vault, const std::string& archive,
                             ArchiveInfo* info, std::shared_ptr<StoredObject>* object) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto vit = vaults_.find(vault);
  if (vit == vaults_.end()) return Outcome::Fail(404, "vault not found: " + vault);
  auto it = vit->second.archives.find(archive);
  if (it == vit->second.archives.end()) return Outcome::Fail(404, "archive not found: " + archive);
  if (info) *info = it->second.info;
  if (object) *object = it->second.object;
  return Outcome::OK();
}

// The description goes first: if the process ends right after that, the next Open finds the object
// unreferenced and removes it. A description file that is already missing does not stop the
// deletion.
Outcome Storage::DeleteArchive(const std::string& vault, const std::string& archive) {
  std::lock_guard<std::mutex> lock(mu_);
  auto vit = vaults_.find(vault);
  if (vit == vaults_.end()) return Outcome::Fail(404, "vault not found: " + vault);
  auto it = vit->second.archives.find(archive);
  if (it == vit->second.archives.end()) return Outcome::Fail(404, "archive not found: " + archive);
  const std::string meta = ArchiveMetaPath(vault, archive);
  if (::unlink(meta.c_str()) != 0 && errno != ENOENT) {
    return Outcome::Fail(500, PathError("unlink", meta, errno).message());
  }
  it->second.object->Doom();
  vit->second.archives.erase(it);
  return Outcome::OK();
}

// Inverts length bytes from offset on in the stored files. The recorded Hash stays as it was and
// so no longer fits the contents; the same call again restores them. The lock is held only for the
// lookup, so a download in progress can see the change.
Outcome Storage::DamageArchive(const std::string& vault, const std::string& archive,
                               int64_t offset, int64_t length) {
  std::shared_ptr<StoredObject> object;
  Outcome o = FindArchive(vault, archive, nullptr, &object);
  if (!o.ok()) return o;
  // With 10 bytes stored, offset 8 takes a length of 2 but not of 3. Offset is compared with the
  // size first, so the subtraction cannot go negative.
  if (offset < 0 || length < 1 || offset > object->size() || length > object->size() - offset) {
    return Outcome::Fail(400, "bytes " + std::to_string(offset) + " to " +
                                  std::to_string(offset + length) + " are not inside the " +
                                  std::to_string(object->size()) + " bytes of " + archive);
  }
  // Byte by byte across segments: a few bytes at most, in practice.
  for (int64_t at = offset; at < offset + length; ++at) {
    int64_t seg_start = 0;
    const size_t seg = object->SegmentAt(at, &seg_start);
    const std::string path = object->SegmentPath(seg);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Outcome::Fail(500, PathError("open", path, errno).message());
    char c = 0;
    Status st;
    if (::pread(fd, &c, 1, at - seg_start) != 1) {
      st = PathError("read", path, errno);
    } else {
      // Inverting changes a byte whatever it was, which writing a fixed value would not: 0x41
      // becomes 0xbe.
      c = static_cast<char>(~c);
      if (::pwrite(fd, &c, 1, at - seg_start) != 1) st = PathError("write", path, errno);
    }
    ::close(fd);
    if (!st.ok()) return Outcome::Fail(500, st.message());
  }
  return Outcome::OK();
}

std::vector<std::string> Storage::ArchiveNames(const std::string& vault) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  auto vit = vaults_.find(vault);
  // An unknown vault gives the same empty list as an empty vault.
  if (vit == vaults_.end()) return out;
  for (const auto& [name, e] : vit->second.archives) out.push_back(name);
  return out;
}

// The keys must match those LoadVault reads. The vault name is left out, since the directory gives
// it. The path depends just on the vault and archive names, so writing an archive again replaces
// its description.
Status Storage::WriteArchiveMeta(const std::string& vault, const ArchiveEntry& e,
                                 const std::string& object_id) {
  json segments = json::array();
  for (int64_t s : e.object->segment_sizes()) segments.push_back(s);
  json j{{"ArchiveName", e.info.ArchiveName}, {"MimeType", e.info.MimeType},
         {"Size", e.info.Size},               {"Hash", e.info.Hash},
         {"CreateTime", e.info.CreateTime},   {"ModifyTime", e.info.ModifyTime},
         {"Object", object_id},               {"Segments", segments}};
  return WriteFileAtomic(ArchiveMetaPath(vault, e.info.ArchiveName), j.dump(), 0644);
}

// Caller holds mu_. Nothing in memory changes until the description is written, so a failure
// leaves an older archive of that name in place. Only then is the older object doomed, and readers
// that hold it can still finish.
Status Storage::InstallArchive(Vault& v, ArchiveInfo info, std::shared_ptr<StoredObject> object,
                               const std::string& object_id) {
  auto old = v.archives.find(info.ArchiveName);
  // A replaced archive keeps its first CreateTime; ModifyTime comes from the new one.
  if (old != v.archives.end()) info.CreateTime = old->second.info.CreateTime;
  ArchiveEntry entry{std::move(info), std::move(object)};
  Status st = WriteArchiveMeta(v.info.VaultName, entry, object_id);
  if (!st.ok()) return st;
  if (old != v.archives.end()) {
    old->second.object->Doom();
    old->second = std::move(entry);
  } else {
    v.archives.emplace(entry.info.ArchiveName, std::move(entry));
  }
  return Status::OK();
}

// With own_dir the file is called 0 in a directory of its own, so that CommitPut can rename the
// directory into an object of one segment. Otherwise it is a lone file, which CommitPart renames
// into the upload's directory.
Outcome Storage::NewStaging(std::unique_ptr<Staging>* staging, bool own_dir) {
  const std::string id = RandomId();
  std::string dir, file;
  if (own_dir) {
    dir = dir_ + "/tmp/" + id;
    if (::mkdir(dir.c_str(), 0755) != 0) return Outcome::Fail(500, PathError("mkdir", dir, errno).message());
    file = dir + "/0";
  } else {
    file = dir_ + "/tmp/" + id + ".part";
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    Outcome o = Outcome::Fail(500, PathError("open", file, errno).message());
    if (own_dir) ::rmdir(dir.c_str());
    return o;
  }
  staging->reset(new Staging(dir, file, fd));
  return Outcome::OK();
}

// Checks the names before the body is received, so a put to a missing vault fails early. The lock
// is not held while the body arrives, which is why CommitPut looks the vault up again.
Outcome Storage::BeginPut(const std::string& vault, const std::string& archive,
                          std::unique_ptr<Staging>* staging) {
  Outcome o = CheckArchiveName(archive);
  if (!o.ok()) return o;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (vaults_.count(vault) == 0) return Outcome::Fail(404, "vault not found: " + vault);
  }
  return NewStaging(staging, true);
}

// Owns the staging from the call on: after an early return its destructor deletes the bytes.
Outcome Storage::CommitPut(const std::string& vault, const std::string& archive,
                           const std::string& mime_type, std::unique_ptr<Staging> staging,
                           ArchiveInfo* info) {
  Status st = staging->Close();
  if (!st.ok()) return Outcome::Fail(500, st.message());
  const int64_t size = staging->size();
  const std::string etag = ArchiveEtag(size, staging->hasher_.Finish());
  // The random name of the staging directory lives on as the object id.
  const std::string id = fs::path(staging->dir_).filename().string();

  std::lock_guard<std::mutex> lock(mu_);
  auto vit = vaults_.find(vault);
  if (vit == vaults_.end()) return Outcome::Fail(404, "vault not found: " + vault);
  const std::string object_dir = dir_ + "/objects/" + id;
  // The move comes before the description, so a crash between the two leaves an object without
  // one, which CollectGarbage removes.
  if (::rename(staging->dir_.c_str(), object_dir.c_str()) != 0) {
    return Outcome::Fail(500, PathError("rename", staging->dir_, errno).message());
  }
  staging->taken_ = true;
  auto object = std::make_shared<StoredObject>(object_dir, std::vector<int64_t>{size});
  ArchiveInfo a;
  a.VaultName = vault;
  a.ArchiveName = archive;
  a.Hash = etag;
  a.MimeType = mime_type;
  a.Size = size;
  a.CreateTime = a.ModifyTime = Now();
  // On failure the files are already under objects, where the staging no longer deletes them, so
  // Doom has to. The caller's info is read back from the map because InstallArchive may have kept
  // an older CreateTime.
  st = InstallArchive(vit->second, a, object, id);
  if (!st.ok()) {
    object->Doom();
    return Outcome::Fail(500, st.message());
  }
  *info = vit->second.archives[archive].info;
  return Outcome::OK();
}

// ---------------------------------------------------------------- multipart

Outcome Storage::InitUpload(const std::string& vault, const std::string& archive,
                            std::string* upload_id) {
  Outcome o = CheckArchiveName(archive);
  if (!o.ok()) return o;
  std::lock_guard<std::mutex> lock(mu_);
  if (vaults_.count(vault) == 0) return Outcome::Fail(404, "vault not found: " + vault);
  const std::string id = RandomId();
  const std::string dir = dir_ + "/uploads/" + id;
  if (::mkdir(dir.c_str(), 0755) != 0) return Outcome::Fail(500, PathError("mkdir", dir, errno).message());
  Upload up{vault, archive, Now(), {}};
  json j{{"Vault", vault}, {"Archive", archive}, {"CreateTime", up.create_time}};
  // Until upload.json exists the directory is no upload: LoadUploads passes it over and
  // CollectGarbage deletes it.
  Status st = WriteFileAtomic(dir + "/upload.json", j.dump(), 0644);
  if (!st.ok()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return Outcome::Fail(500, st.message());
  }
  uploads_[id] = std::move(up);
  *upload_id = id;
  return Outcome::OK();
}

// The upload id must come with the vault and archive it was opened for; a mismatch is reported as
// not found. Part numbers run from 0 to 1048575.
Outcome Storage::BeginPart(const std::string& upload_id, const std::string& vault,
                           const std::string& archive, int64_t part,
                           std::unique_ptr<Staging>* staging) {
  if (part < 0 || part >= kMaxParts) {
    return Outcome::Fail(400, "invalid partNumber: " + std::to_string(part));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.vault != vault || it->second.archive != archive) {
      return Outcome::Fail(404, "upload not found: " + upload_id);
    }
  }
  return NewStaging(staging, false);
}

// Sending a part number again replaces both the file and its entry. The two change under one lock,
// so FinishUpload does not pair the digest of one version with the bytes of another.
Outcome Storage::CommitPart(const std::string& upload_id, int64_t part,
                            std::unique_ptr<Staging> staging, std::string* etag) {
  Status st = staging->Close();
  if (!st.ok()) return Outcome::Fail(500, st.message());
  Part p;
  p.size = staging->size();
  // Past this check there is at most one digest, as the hasher gives one for each block.
  if (p.size > kBlkSize) {
    return Outcome::Fail(400, "part " + std::to_string(part) + " holds " + std::to_string(p.size) +
                                  " bytes, more than the block size " + std::to_string(kBlkSize));
  }
  auto digests = staging->hasher_.Finish();
  if (digests.empty()) {
    ParseHexDigest(kEmptySha1, &p.digest);
  } else {
    p.digest = digests[0];
  }

  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return Outcome::Fail(404, "upload not found: " + upload_id);
  const std::string dest = dir_ + "/uploads/" + upload_id + "/" + std::to_string(part);
  if (::rename(staging->file_.c_str(), dest.c_str()) != 0) {
    return Outcome::Fail(500, PathError("rename", staging->file_, errno).message());
  }
  staging->taken_ = true;
  it->second.parts[part] = p;
  *etag = HexDigest(p.digest);
  return Outcome::OK();
}

// Makes an archive of the listed parts, where etags[i] has to match part i. The whole list is
// checked before anything changes, so a refused one leaves the upload open for another try. An
// empty list gives an archive of no bytes and no segments.
Outcome Storage::FinishUpload(const std::string& upload_id, const std::string& vault,
                              const std::string& archive, const std::vector<std::string>& etags,
                              const std::string& mime_type, ArchiveInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.vault != vault || it->second.archive != archive) {
    return Outcome::Fail(404, "upload not found: " + upload_id);
  }
  auto vit = vaults_.find(vault);
  if (vit == vaults_.end()) return Outcome::Fail(404, "vault not found: " + vault);
  Upload& up = it->second;

  const int64_t k = static_cast<int64_t>(etags.size());
  std::vector<int64_t> sizes;
  std::vector<Sha1Digest> digests;
  int64_t total = 0;
  for (int64_t i = 0; i < k; ++i) {
    // A copy, because surrounding quotes are stripped before comparing: an ETag may come with or
    // without them.
    std::string want = etags[static_cast<size_t>(i)];
    while (!want.empty() && want.front() == '"') want.erase(0, 1);
    while (!want.empty() && want.back() == '"') want.pop_back();
    auto p = up.parts.find(i);
    const std::string n = std::to_string(i);
    if (p == up.parts.end()) return Outcome::Fail(400, "part " + n + " was not uploaded");
    if (want != HexDigest(p->second.digest)) {
      return Outcome::Fail(400, "part " + n + ": ETag " + want + " does not match the uploaded part");
    }
    // Full parts let each part's digest serve as the digest of one block. Of three parts, 0 and 1
    // must hold exactly kBlkSize bytes, while 2 may hold from 1 byte up to that size.
    if (i < k - 1 && p->second.size != kBlkSize) {
      return Outcome::Fail(400, "part " + n + " holds " + std::to_string(p->second.size) +
                                    " bytes; every part but the last must hold " +
                                    std::to_string(kBlkSize));
    }
    if (i == k - 1 && p->second.size == 0) return Outcome::Fail(400, "the last part " + n + " is empty");
    sizes.push_back(p->second.size);
    digests.push_back(p->second.digest);
    total += p->second.size;
  }

  ArchiveInfo a;
  a.VaultName = vault;
  a.ArchiveName = archive;
  a.Hash = ArchiveEtag(total, digests);
  a.MimeType = mime_type;
  a.Size = total;
  a.CreateTime = a.ModifyTime = Now();

  // The description first: a finish cut short after it is rolled forward
  // by Open(); one cut short before it leaves the upload open.
  const std::string upload_dir = dir_ + "/uploads/" + upload_id;
  const std::string object_dir = dir_ + "/objects/" + upload_id;
  // The directory does not exist under this name yet. The lock hides that, as FindArchive cannot
  // hand the object out until this method returns.
  auto object = std::make_shared<StoredObject>(object_dir, sizes);
  Status st = InstallArchive(vit->second, a, object, upload_id);
  if (!st.ok()) return Outcome::Fail(500, st.message());
  std::error_code ec;
  fs::remove(upload_dir + "/upload.json", ec);
  // Uploaded parts past the end of the list must go before the move, since the numbered files in
  // an object directory are its segments.
  for (const auto& [n, p] : up.parts) {
    if (n >= k) fs::remove(upload_dir + "/" + std::to_string(n), ec);
  }
  // This destroys what up refers to, so it has to follow the loop over the parts.
  uploads_.erase(it);
  if (::rename(upload_dir.c_str(), object_dir.c_str()) != 0) {
    // The description is written; the next Open() moves the parts.
    return Outcome::Fail(500, PathError("rename", upload_dir, errno).message());
  }
  *info = vit->second.archives[archive].info;
  return Outcome::OK();
}

std::vector<std::string> Storage::OpenUploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, u] : uploads_) out.push_back(id);
  return out;
}

}  // namespace ostrel::emu
