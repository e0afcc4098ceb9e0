#include "tree/restore_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/goformat.h"
#include "base/syserror.h"
#include "base/term_text.h"
#include "local/etag.h"
#include "local/file_stamp.h"
#include "log/logext.h"
#include "state/mdownload_record_mgr.h"
#include "transfer/mdownload.h"

namespace ostrel {

std::string TempName(const std::string& base) {
  static const char kSuffix[] = ".ostrel-part";
  if (base.size() + sizeof kSuffix <= 255) return "." + base + kSuffix;
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char ch : base) h = (h ^ ch) * 1099511628211ULL;
  return Sprintf(".ostrel-part-%x", h);
}

std::string TempPath(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return TempName(rel);
  return rel.substr(0, slash + 1) + TempName(rel.substr(slash + 1));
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
    if (item_.etag.empty()) {
      LOG_WARNF("MDownloadArchive [%s:%s] not verified: the service lists no hash for it", vault_,
                TermSafe(item_.archive));
      return Verdict::kUnverified;
    }
    return etag == item_.etag ? Verdict::kVerified : Verdict::kMismatch;
  }
  void LogRefetch(const std::string& etag) const override {
    LOG_WARNF("MDownloadArchive [%s:%s]: what arrived has ETag %s, not the listed hash %s; "
              "fetching it once more",
              vault_, TermSafe(item_.archive), etag, item_.etag);
  }
  // The blocks were planned from the listed size: nothing more to check.
  Status CheckSize(int64_t, const std::string&) const override { return Status::OK(); }

 private:
  const std::string& vault_;
  const TreeItem& item_;
};

// Makes the temporary file `tmp` beside the item's file, or finds the one an
// interrupted run left: it must be a regular file.
Status MakeTemp(const ParentDir& parent, const std::string& tmp, const TreeItem& item) {
  const int fd = openat(parent.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", item.path + " (temporary " + tmp + ")", errno);
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) return Status::Error(tmp + " beside " + item.path + " is not a regular file");
  return Status::OK();
}

// The parameters of the fetch of `item` into `saveas`.
mdownloadParam ParamsOf(const RestoreContext& c, const TreeItem& item, const std::string& saveas,
                        FileProgress* share) {
  mdownloadParam p;
  p.Vault = c.vault;
  p.Archive = item.archive;
  p.Saveas = saveas;
  p.RecordPath = item.path;
  p.Threads = c.threads;
  p.DbInterval = c.dbinterval;
  p.RunLimit = c.limit;
  p.Resume = c.resume;
  p.Cfg = c.cfg;
  p.Live = c.live;
  p.Pool = c.pool;
  p.Quiet = true;
  p.Progress = share;
  return p;
}

// The failure of a fetch as the tree run reports it, and what becomes of
// the temporary file: one that holds nothing saved is not kept, nor is one
// that is not the archive; an interrupted fetch's is, for the next run.
FileResult FetchFailure(const FetchOutcome& r, const ParentDir& parent, const std::string& tmp,
                        const TreeItem& item) {
  if (r.stage == FetchOutcome::Stage::kFetchFailed) {
    struct stat tst;
    if (fstatat(parent.fd(), tmp.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 && tst.st_size == 0) {
      unlinkat(parent.fd(), tmp.c_str(), 0);
    }
  }
  if (r.stage != FetchOutcome::Stage::kMismatch) return Failed(r.err);
  unlinkat(parent.fd(), tmp.c_str(), 0);
  return Failed(Status::Error(Sprintf(
      "failed verification: the service lists hash %s, what arrived has ETag %s", item.etag,
      r.etag)));
}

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

  const std::string tmp = TempName(base);
  if (Status st = MakeTemp(parent, tmp, item); !st.ok()) return Failed(st);
  const mdownloadParam p = ParamsOf(c, item, parent.PathOf(tmp), share);
  const FetchOutcome r = FetchVerified(*c.store, p, item.size, ListedHash(c.vault, item));
  if (r.stage != FetchOutcome::Stage::kFetched) return FetchFailure(r, parent, tmp, item);

  if (renameat(parent.fd(), tmp.c_str(), parent.fd(), base.c_str()) != 0) {
    return Failed(PathError("rename", item.path, errno));
  }
  // The file is ours and verified: its ETag holds while its stamp does.
  struct stat st;
  if (fstatat(parent.fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    c.cache.Keep(item.path, FileStamp::Of(st), r.etag);
  }
  return FileResult{Outcome::kSent, Status::OK(), r.etag, present != Present::kMissing};
}

}  // namespace ostrel
