#include "tree/restore_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "base/goformat.h"
#include "base/syserror.h"
#include "base/term_text.h"
#include "local/etag.h"
#include "local/file_stamp.h"
#include "log/logext.h"
#include "state/mdownload_record_mgr.h"
#include "state/record_store.h"
#include "transfer/mdownload.h"

namespace ostrel {

namespace {

constexpr char kPartMark[] = ".ostrel-part";
constexpr size_t kPartMarkLen = sizeof kPartMark - 1;

std::string Hex64(uint64_t v) { return Sprintf("%016x", v); }

uint64_t RandomPart() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // No entropy to be had: the clock and the thread still make a name that
  // O_EXCL then checks.
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
         static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ULL;
  return h;
}

bool AllHexOrDash(std::string_view s) {
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == '-')) return false;
  }
  return !s.empty();
}

}  // namespace

std::string NewTempName(const std::string& base) {
  // "." + base + ".ostrel-part-" + 16 hex digits
  if (base.size() + 1 + kPartMarkLen + 1 + 16 <= 255) {
    return "." + base + kPartMark + "-" + Hex64(RandomPart());
  }
  return std::string(kPartMark) + "-" + Hex64(Fnv1a(base)) + "-" + Hex64(RandomPart());
}

std::string StableTempName(const std::string& base) {
  if (base.size() + 1 + kPartMarkLen <= 255) return "." + base + kPartMark;
  return Sprintf(".ostrel-part-%x", Fnv1a(base));
}

bool IsTempName(std::string_view base) {
  if (base.size() <= kPartMarkLen || base[0] != '.') return false;
  // ".NAME.ostrel-part" (and ".ostrel-part" alone, which no name maps to)
  if (base.substr(base.size() - kPartMarkLen) == kPartMark) return true;
  // ".NAME.ostrel-part-<hex>", ".ostrel-part-<hex>[-<hex>]"
  const std::string mark = std::string(kPartMark) + "-";
  for (size_t at = base.find(mark); at != std::string_view::npos; at = base.find(mark, at + 1)) {
    if (AllHexOrDash(base.substr(at + mark.size()))) return true;
  }
  return false;
}

Status CheckRestoredPath(const std::string& rel, const std::string& path) {
  const size_t slash = rel.rfind('/');
  const std::string_view base =
      slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  if (IsTempName(base)) return Status::Error("is the name of a temporary file of a restore");
  if (path.size() >= PATH_MAX) {
    return Status::Error(Sprintf("is a path of %d bytes: longer than PATH_MAX (%d)",
                                 static_cast<int64_t>(path.size()), PATH_MAX));
  }
  return Status::OK();
}

mode_t RestoredFileMode() {
  mode_t mask = 022;
  bool known = false;
  // Umask: in /proc/self/status (Linux 4.7 on) is read without the
  // set-and-restore that would race with other threads' creations.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned int m = 0;
      if (std::sscanf(line, "Umask: %o", &m) == 1) {
        mask = static_cast<mode_t>(m);
        known = true;
        break;
      }
    }
    std::fclose(f);
  }
  if (!known) {
    mask = umask(022);
    umask(mask);
  }
  return 0666 & ~mask;
}

namespace {

// What lies at `base` in `parent`, examined as ExaminePresent says.
Status Examine(const RestoreContext& c, const TreeItem& item, const ParentDir& parent,
               const std::string& base, bool may_hash, bool keep, Present* out) {
  struct stat st;
  if (fstatat(parent.fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      *out = Present::kMissing;
      return Status::OK();
    }
    return PathError("lstat", item.path, errno);
  }
  if (S_ISDIR(st.st_mode)) return Status::Error(item.path + " is a directory");
  // A link or a special file is replaced by the archive (never followed).
  if (!S_ISREG(st.st_mode) || st.st_size != item.size || item.etag.empty()) {
    *out = Present::kDiffers;
    return Status::OK();
  }
  const FileStamp stamp = FileStamp::Of(st);
  if (std::string kept = c.cache.Find(item.path, stamp); !kept.empty()) {
    *out = kept == item.etag ? Present::kSame : Present::kDiffers;
    return Status::OK();
  }
  if (!may_hash) {
    *out = Present::kUnknown;
    return Status::OK();
  }
  const int fd = openat(parent.fd(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PathError("open", item.path, errno);
  std::string etag;
  StampedHash hashed;
  Status st2 = Etag("/proc/self/fd/" + std::to_string(fd), &etag, &hashed);
  close(fd);
  if (!st2.ok()) return st2;
  if (keep && hashed.stamp == stamp) c.cache.Keep(item.path, hashed.stamp, hashed.etag);
  *out = etag == item.etag ? Present::kSame : Present::kDiffers;
  return Status::OK();
}

FileResult Failed(Status st) { return FileResult{Outcome::kFailed, std::move(st), "", false}; }

}  // namespace

Status ExaminePresent(const RestoreContext& c, const TreeItem& item, bool may_hash, bool keep,
                      Present* out) {
  ParentDir parent;
  std::string base;
  Status st = c.target->Parent(item.rel, /*create=*/false, &parent, &base);
  if (st.IsNotFound()) {
    *out = Present::kMissing;
    return Status::OK();
  }
  if (!st.ok()) return st;
  return Examine(c, item, parent, base, may_hash, keep, out);
}

namespace {

// A restored file is checked against the hash its listing names.
class ListedHash : public ArrivalCheck {
 public:
  ListedHash(const std::string& vault, const TreeItem& item) : vault_(vault), item_(item) {}

  Verdict Judge(const std::string& etag) const override {
    if (item_.ArchiveEtag().empty()) {
      LOG_WARNF("MDownloadArchive [%s:%s] not verified: the service lists no hash for it", vault_,
                TermSafe(item_.archive));
      return Verdict::kUnverified;
    }
    return etag == item_.ArchiveEtag() ? Verdict::kVerified : Verdict::kMismatch;
  }
  void LogRefetch(const std::string& etag) const override {
    LOG_WARNF("MDownloadArchive [%s:%s]: what arrived has ETag %s, not the listed hash %s; "
              "fetching it once more",
              vault_, TermSafe(item_.archive), etag, item_.ArchiveEtag());
  }
  // The blocks were planned from the listed size: nothing more to check.
  Status CheckSize(int64_t, const std::string&) const override { return Status::OK(); }

 private:
  const std::string& vault_;
  const TreeItem& item_;
};

// The record of the temporary file a fetch of `path` writes: its name, so
// an interrupted fetch is taken up by the next run.
std::string PartKeyOf(const std::string& path) { return "\x02" + path; }

class PartNameRecord : public StoredRecord {
 public:
  PartNameRecord(std::string key, std::string value)
      : key_(std::move(key)), value_(std::move(value)) {}
  const std::string& Key() const override { return key_; }
  std::string Encode() const override { return value_; }

 private:
  std::string key_, value_;
};

// The temporary file of one fetch: a descriptor the restore opened on a
// regular file of its own, and the name it has in the parent directory.
// What becomes of its name is the caller's: kept (an interrupted fetch),
// renamed into place (Install) or removed (Remove).
class PartFile {
 public:
  explicit PartFile(int dirfd) : dirfd_(dirfd) {}
  ~PartFile() {
    if (fd_ >= 0) close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int64_t size() const {
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }

  // Takes up the file an earlier fetch left under `name`: it must be a
  // regular file of this user with one link (a link, another user's file or
  // a second name of some file is not ours to write). False when it is not.
  bool Adopt(const std::string& name) {
    struct stat st;
    if (fstatat(dirfd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !Ours(st)) return false;
    const int fd = openat(dirfd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat fst;
    if (fstat(fd, &fst) != 0 || !Ours(fst) || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
      close(fd);
      return false;
    }
    fd_ = fd;
    name_ = name;
    return true;
  }

  // A regular file of this user with one link.
  static bool Ours(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
  }

  // Makes a new temporary file for `base` (O_EXCL: nothing that is there
  // is ever opened).
  Status Create(const std::string& base, const std::string& path) {
    int e = EEXIST;
    for (int i = 0; i < 16 && e == EEXIST; ++i) {
      std::string name = NewTempName(base);
      const int fd = openat(dirfd_, name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        name_ = std::move(name);
        return Status::OK();
      }
      e = errno;
    }
    return PathError("create a temporary file beside", path, e);
  }

  // Whether `name` in the directory is the file this descriptor holds.
  bool Named(const std::string& name) const {
    struct stat mine, there;
    return fd_ >= 0 && fstat(fd_, &mine) == 0 &&
           fstatat(dirfd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
  }

  // Removes the file's name. Whatever someone put in its place there goes
  // too (a directory excepted): the name is ours, and nothing left there
  // may be taken for our file later.
  void Remove() {
    struct stat st;
    if (!name_.empty() && fstatat(dirfd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      unlinkat(dirfd_, name_.c_str(), 0);
    }
    name_.clear();
  }

  // Gives the file `mode` and renames it to `base`: only while its name
  // still is the file written, and the name it lands on is checked after.
  Status Install(const std::string& base, mode_t mode, const std::string& path) {
    if (fchmod(fd_, mode) != 0) return PathError("chmod", path, errno);
    if (!Named(name_)) {
      return Status::Error("the temporary file " + name_ +
                           " was replaced while it was written: not installed");
    }
    if (renameat(dirfd_, name_.c_str(), dirfd_, base.c_str()) != 0) {
      return PathError("rename", path, errno);
    }
    name_.clear();
    if (!Named(base)) {
      // Swapped between the check and the rename: what landed there is not
      // the file written, and goes.
      unlinkat(dirfd_, base.c_str(), 0);
      return Status::Error("the temporary file was replaced while it was renamed: not installed");
    }
    return Status::OK();
  }

 private:
  const int dirfd_;
  int fd_ = -1;
  std::string name_;
};

// The parameters of the fetch of `item` into `part` (named `shown`).
mdownloadParam ParamsOf(const RestoreContext& c, const TreeItem& item, const PartFile& part,
                        const std::string& shown, std::atomic<int>* write_errno,
                        FileProgress* share) {
  mdownloadParam p;
  static_cast<TransferServices&>(p) = c.services;
  p.Progress = share;
  p.Vault = c.vault;
  p.Archive = item.archive;
  p.Saveas = shown;
  p.SaveFd = part.fd();
  p.WriteErrno = write_errno;
  p.RecordPath = item.path;
  p.Threads = c.threads;
  p.DbInterval = c.dbinterval;
  p.Resume = c.resume;
  p.Quiet = true;
  return p;
}

// The fetch of one item into its temporary file, from the moment the
// parent directory is open to the file's final name.
class Fetch {
 public:
  Fetch(const RestoreContext& c, const TreeItem& item, const ParentDir& parent,
        const std::string& base)
      : c_(c), item_(item), parent_(parent), base_(base), part_(parent.fd()) {}

  FileResult Run(Present present, FileProgress* share) {
    // A temporary file an interrupted run left is taken up (with --resume),
    // or set aside; the size must fit before anything is created.
    const bool resumed = TakeUp();
    struct statvfs vfs;
    const bool known = fstatvfs(parent_.fd(), &vfs) == 0;
    if (Status st = CheckArchiveRoom(item_.ArchiveSize(), known ? &vfs : nullptr, part_.size(),
                                     DirOf(item_.path));
        !st.ok()) {
      Discard();
      return Failed(st);
    }
    if (!resumed) {
      if (Status st = part_.Create(base_, item_.path); !st.ok()) return Failed(st);
      Remember();
    }
    std::atomic<int> write_errno{0};
    const mdownloadParam p =
        ParamsOf(c_, item_, part_, DirOf(item_.path) + "/" + part_.name(), &write_errno, share);
    FetchOutcome r = FetchVerified(*c_.store, p, item_.ArchiveSize(), ListedHash(c_.vault, item_));
    if (r.stage != FetchOutcome::Stage::kFetched) return Failure(r, write_errno.load());
    if (item_.stored_size >= 0 && c_.unseal) {
      if (Status st = c_.unseal(part_.fd(), item_, &r.etag); !st.ok()) {
        Discard();
        return Failed(st);
      }
    }
    if (Status st = part_.Install(base_, c_.mode, item_.path); !st.ok()) {
      Discard();
      return Failed(st);
    }
    Forget();
    // The file is ours and verified: its ETag holds while its stamp does.
    struct stat st;
    if (fstat(part_.fd(), &st) == 0) c_.cache.Keep(item_.path, FileStamp::Of(st), r.etag);
    return FileResult{Outcome::kSent, Status::OK(), r.etag, present != Present::kMissing};
  }

 private:
  static std::string DirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
  }

  RecordStore* Records() const {
    return c_.store != nullptr && c_.resume ? &c_.store->store() : nullptr;
  }

  // The temporary file of an earlier run, when one is recorded (or has the
  // name earlier versions used) and is ours; anything else found under
  // those names is removed.
  bool TakeUp() {
    std::vector<std::string> names;
    if (RecordStore* rs = Records()) {
      std::string kept;
      Status err;
      if (rs->Get(PartKeyOf(item_.path), &kept, &err) == RecordStore::Lookup::kFound &&
          kept.find('/') == std::string::npos && IsTempName(kept)) {
        names.push_back(kept);
      }
    }
    names.push_back(StableTempName(base_));
    bool taken = false;
    for (const std::string& name : names) {
      if (!taken && c_.resume && part_.Adopt(name)) {
        taken = true;
        continue;
      }
      // Not taken up: a link or another user's file goes, so nothing of it
      // is ever written through or renamed into place; a file of ours is
      // no longer needed. A directory is left alone.
      struct stat st;
      if (fstatat(parent_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
        continue;
      }
      if (!PartFile::Ours(st)) {
        LOG_WARNF("MDownloadArchive: [%s] beside [%s] is not a file of this user with one link: "
                  "set aside, the archive is fetched afresh",
                  TermSafe(name), TermSafe(item_.path));
      }
      unlinkat(parent_.fd(), name.c_str(), 0);
    }
    if (!taken && c_.store != nullptr && c_.resume) {
      // Its blocks were saved in another file.
      c_.store->DeleteMdownloadRecord(c_.vault, item_.archive, item_.path);
    }
    return taken;
  }

  void Remember() {
    if (RecordStore* rs = Records()) {
      rs->QueueWrite(std::make_unique<PartNameRecord>(PartKeyOf(item_.path), part_.name()));
    }
  }
  void Forget() {
    if (RecordStore* rs = Records()) rs->QueueDelete(PartKeyOf(item_.path));
  }
  // The temporary file and its records go: nothing is left to resume.
  void Discard() {
    part_.Remove();
    if (c_.store != nullptr && c_.resume) {
      c_.store->DeleteMdownloadRecord(c_.vault, item_.archive, item_.path);
    }
    Forget();
  }

  // The failure of a fetch as the tree run reports it, and what becomes of
  // the temporary file: one that holds nothing saved is not kept, nor is one
  // that is not the archive, nor one that filled the disk (the rest of the
  // run needs the room), nor any without --resume; an interrupted fetch's
  // is, for the next run.
  FileResult Failure(const FetchOutcome& r, int write_errno) {
    const bool full = write_errno == ENOSPC || write_errno == EDQUOT;
    if (r.stage == FetchOutcome::Stage::kMismatch || full || !c_.resume ||
        (r.stage == FetchOutcome::Stage::kFetchFailed && part_.size() == 0) ||
        r.stage == FetchOutcome::Stage::kSizeDiffers) {
      Discard();
    }
    if (full) {
      return Failed(Status::Error(r.err.message() + "; the partial file is removed"));
    }
    if (r.stage != FetchOutcome::Stage::kMismatch) return Failed(r.err);
    return Failed(Status::Error(Sprintf(
        "failed verification: the service lists hash %s, what arrived has ETag %s", item_.ArchiveEtag(),
        r.etag)));
  }

  const RestoreContext& c_;
  const TreeItem& item_;
  const ParentDir& parent_;
  const std::string& base_;
  PartFile part_;
};

}  // namespace

FileResult RestoreFile(const RestoreContext& c, const TreeItem& item, FileProgress* share) {
  ParentDir parent;
  std::string base;
  if (Status st = c.target->Parent(item.rel, /*create=*/true, &parent, &base); !st.ok()) {
    return Failed(st);
  }
  Present present = Present::kMissing;
  if (Status st = Examine(c, item, parent, base, /*may_hash=*/true, /*keep=*/true, &present);
      !st.ok()) {
    return Failed(st);
  }
  if (present == Present::kSame) return FileResult{Outcome::kUpToDate, Status::OK(), item.etag, false};
  return Fetch(c, item, parent, base).Run(present, share);
}

RestoreDecision RestorePlan::Decide(const TreeItem& item, bool may_hash, bool room) {
  using Action = RestoreDecision::Action;
  RestoreDecision d;
  Status name = item.name_error;
  if (name.ok()) name = CheckRestoredPath(item.rel, item.path);
  if (name.ok() && !taken_->Insert(item.rel, "")) {
    name = Status::Error("another archive of this run restores to " + item.rel);
  }
  if (!name.ok()) {
    d.action = Action::kRefuse;
    d.why = name;
    return d;
  }
  if (!filter_.KeepsPath(item.rel)) {
    d.action = Action::kSkip;
    return d;
  }
  if (Status st = CheckArchiveRoom(item.ArchiveSize(), nullptr, 0, ""); !st.ok()) {
    d.action = Action::kFail;
    d.why = st;
    return d;
  }
  if (c_.target == nullptr || c_.target->fd() < 0) return d;  // nothing there yet
  if (Status st = ExaminePresent(c_, item, may_hash, /*keep=*/false, &d.present); !st.ok()) {
    d.action = Action::kFail;
    d.why = st;
    return d;
  }
  if (d.present == Present::kSame) {
    d.action = Action::kUpToDate;
    return d;
  }
  if (room) {
    struct statvfs vfs;
    if (fstatvfs(c_.target->fd(), &vfs) == 0) {
      const size_t slash = item.path.rfind('/');
      if (Status st = CheckArchiveRoom(item.ArchiveSize(), &vfs, 0, item.path.substr(0, slash)); !st.ok()) {
        d.action = Action::kFail;
        d.why = st;
      }
    }
  }
  return d;
}

}  // namespace ostrel
