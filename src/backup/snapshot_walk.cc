/*
 * Turns source directories into a stream of manifest entries by a depth-first walk. WalkSnapshot
 * names the roots and gives them in turn to one Walker, whose Root opens a directory and hands it
 * to Dir; Dir emits the directory, sorts its names and passes each to Child, which sorts out the
 * kinds of entry and calls back into Dir for subdirectories. Entries leave through Emit, and
 * unreadable ones are counted and logged without stopping the walk. The tables of directories and
 * linked files live in the Walker, so they carry over from root to root.
 */
#include "backup/snapshot_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/syserror.h"
#include "base/term_text.h"
#include "base/user_names.h"
#include "local/etag.h"
#include "log/logext.h"

namespace ostrel {

namespace {

// Seconds are widened to 64 bits before the multiplication; 1 s and 5 ns give 1000000005.
int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The text after the last slash: "/srv/photos" gives "photos", while "/" gives an empty string,
// which SnapshotRootNames refuses when there are several roots.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// User and group names, looked up once per id.
class Names {
 public:
  // The reference stays good while more ids are added, since an unordered_map does not move its
  // elements on a rehash.
  const std::string& User(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    return users_.emplace(uid, UserNameOf(uid)).first->second;
  }
  const std::string& Group(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    return groups_.emplace(gid, GroupNameOf(gid)).first->second;
  }

 private:
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

// Identifies a file or directory whatever its path. An inode number is unique only within its
// device, so both take part in the ordering.
struct Ino {
  dev_t dev;
  ino_t ino;
  bool operator<(const Ino& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// On success the caller owns *fd and must close it. Without followsym, O_NOFOLLOW refuses a root
// whose last component is a symbolic link.
Status OpenRoot(const std::string& root, bool followsym, int* fd) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followsym ? 0 : O_NOFOLLOW);
  *fd = ::open(root.c_str(), flags);
  if (*fd >= 0) return Status::OK();
  // Saved at once, because building the message below may change errno.
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    return Status::Error("backup: --dir " + TermSafe(root) + " is not a directory" +
                         (err == ELOOP ? " (a symbolic link: --followsym follows it)" : ""));
  }
  return Status::Error("backup: --dir " + TermSafe(root) + ": " + ErrnoText(err));
}

// State of one walk. The options, output vector and counts are borrowed and must outlive it.
class Walker {
 public:
  Walker(const SnapshotWalkOptions& o, std::vector<WalkedEntry>* out, SnapshotWalkCounts* counts)
      : o_(o), out_(out), counts_(counts) {}

  Status Root(const std::string& root, const std::string& name) {
    int fd = -1;
    if (Status st = OpenRoot(root, o_.followsym, &fd); !st.ok()) return st;
    struct stat st;
    // Taken from the open descriptor, so the metadata belongs to the very directory that will be
    // listed.
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return PathError("stat", root, err);
    }
    // Dir takes over fd. A root that opens but cannot be listed is counted as unreadable there and
    // does not fail the walk.
    Dir(fd, st, root, name, "");
    return Status::OK();
  }

 private:
  void Unreadable(const std::string& path, const std::string& why) {
    ++counts_->unreadable;
    LOG_ERRORF("backup: cannot read %s: %s", TermSafe(path), why);
  }

  void Emit(WalkedEntry&& w) {
    if (out_ == nullptr) {
      if (o_.on_entry) o_.on_entry(w);
      return;
    }
    // The callback gets the stored element; a later push_back may move it, so the reference must
    // not be kept after the call.
    out_->push_back(std::move(w));
    if (o_.on_entry) o_.on_entry(out_->back());
  }

  WalkedEntry Meta(const struct stat& st, const std::string& local, const std::string& path,
                   EntryType type) {
    WalkedEntry w;
    w.local = local;
    SnapshotEntry& e = w.entry;
    e.path = path;
    e.type = type;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which e.type
    // carries.
    e.mode = static_cast<uint32_t>(st.st_mode & 07777);
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.user = names_.User(st.st_uid);
    e.group = names_.Group(st.st_gid);
    e.mtime_ns = MtimeNs(st);
    return w;
  }

  // Entries of a single root, named ".", get bare paths: "." and "a" give "a", but "photos" and
  // "a" give "photos/a".
  static std::string Join(const std::string& a, const std::string& b) {
    return a == "." ? b : a + "/" + b;
  }

  // The directory open as `fd` (owned here), its entry and then its
  // contents. `rel`: its path below the root for the filter ("" the root).
  void Dir(int fd, const struct stat& st, const std::string& local, const std::string& path,
           const std::string& rel) {
    Emit(Meta(st, local, path, EntryType::kDir));
    const Ino self{st.st_dev, st.st_ino};
    // Recorded before the contents are visited, so a followed link further down that leads back
    // here is recognised in Child.
    dirs_.insert(self);
    // From here the stream owns fd and closedir closes it; only when fdopendir fails must fd be
    // closed by hand.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      Unreadable(local, ErrnoText(err));
      return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the loop body may set it.
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      const std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
      errno = 0;
    }
    // The names read before the error are still walked.
    if (errno != 0) Unreadable(local, ErrnoText(errno));
    // readdir gives no useful order; sorting makes the manifest order repeatable.
    std::sort(names.begin(), names.end());
    const int dfd = ::dirfd(d);
    for (const std::string& n : names) {
      // The root "/" is special so that its children become "/etc" and not "//etc".
      Child(dfd, local == "/" ? "/" + n : local + "/" + n, Join(path, n),
            rel.empty() ? n : rel + "/" + n, n);
    }
    ::closedir(d);
    if (!o_.followsym) dirs_.erase(self);  // without links a directory is reached once anyway
  }

  void Child(int dfd, const std::string& local, const std::string& path, const std::string& rel,
             const std::string& name) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Unreadable(local, ErrnoText(errno));
      return;
    }
    // Replacing st here lets the rest of the method treat the link as its target. A link to a
    // FIFO, socket or device stays a link.
    if (S_ISLNK(st.st_mode) && o_.followsym) {
      struct stat target;
      if (::fstatat(dfd, name.c_str(), &target, 0) == 0 &&
          (S_ISREG(target.st_mode) || S_ISDIR(target.st_mode)) &&
          !(S_ISDIR(target.st_mode) && dirs_.count(Ino{target.st_dev, target.st_ino}) != 0)) {
        st = target;  // taken as what it names; a dangling link or a cycle stays a link
      }
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    // Asked after links are resolved, so is_dir speaks of the target. A refused directory is not
    // opened, which leaves out all below it, and a refused socket is not counted as skipped.
    if (o_.filter != nullptr && !o_.filter->Keeps(rel, is_dir)) return;
    if (is_dir) {
      // With O_NOFOLLOW, a directory replaced by a link since the fstatat fails to open and is not
      // followed.
      const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (o_.followsym ? 0 : O_NOFOLLOW);
      const int fd = ::openat(dfd, name.c_str(), flags);
      if (fd < 0) {
        // Its entry is kept: the directory itself is restored, its contents
        // are missing from the snapshot.
        Emit(Meta(st, local, path, EntryType::kDir));
        Unreadable(local, ErrnoText(errno));
        return;
      }
      Dir(fd, st, local, path, rel);
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(256, '\0');
      while (true) {
        const ssize_t n = ::readlinkat(dfd, name.c_str(), target.data(), target.size());
        if (n < 0) {
          Unreadable(local, ErrnoText(errno));
          return;
        }
        // readlinkat cuts a long target without an error, so a full buffer may mean a lost tail. A
        // 300-byte target fills the first 256 bytes, then fits in 512.
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      WalkedEntry w = Meta(st, local, path, EntryType::kSymlink);
      w.entry.target = std::move(target);
      Emit(std::move(w));
      return;
    }
    if (S_ISFIFO(st.st_mode)) {
      Emit(Meta(st, local, path, EntryType::kFifo));
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      ++counts_->skipped;
      LOG_WARNF("backup: %s skipped: %s", TermSafe(local),
                S_ISSOCK(st.st_mode) ? "a socket" : "a device");
      return;
    }
    if (st.st_nlink > 1) {
      // The first name met becomes the file entry and its manifest path is remembered; later names
      // point to it and are not hashed.
      const auto [it, first] = links_.emplace(Ino{st.st_dev, st.st_ino}, path);
      if (!first) {
        WalkedEntry w = Meta(st, local, path, EntryType::kHardlink);
        w.entry.target = it->second;
        Emit(std::move(w));
        return;
      }
    }
    WalkedEntry w = Meta(st, local, path, EntryType::kFile);
    w.entry.size = static_cast<uint64_t>(st.st_size);
    // Allocated blocks count 512 bytes each: a 1 MiB file with 8 blocks holds 4096 bytes and is
    // sparse, a 10-byte file with 8 blocks is not.
    w.entry.sparse = st.st_size > 0 && static_cast<int64_t>(st.st_blocks) * 512 < st.st_size;
    w.stamp = FileStamp::Of(st);
    w.id = WalkedId::Of(st, o_.followsym);
    // An empty file is not hashed and its etag stays empty.
    if (o_.hash && st.st_size > 0) {
      if (!Hash(dfd, name, &w)) {
        // This name gets no entry, so it must not be a hardlink target. Forgetting it lets the
        // next name of the file be tried as the first.
        if (st.st_nlink > 1) links_.erase(Ino{st.st_dev, st.st_ino});
        return;
      }
    }
    Emit(std::move(w));
  }

  // The ETag of the file `w` names: kept, or hashed while its stamp holds.
  bool Hash(int dfd, const std::string& name, WalkedEntry* w) {
    if (o_.etags != nullptr) {
      std::string kept = o_.etags->Find(w->local, w->stamp);
      if (!kept.empty()) {
        ++counts_->cached;
        w->entry.etag = std::move(kept);
        return true;
      }
    }
    for (int attempt = 1;; ++attempt) {
      std::string etag;
      StampedHash kept;
      if (Status st = Etag(w->local, &etag, &kept); !st.ok()) {
        Unreadable(w->local, st.message());
        return false;
      }
      // Counts readings, so a file hashed twice adds two.
      ++counts_->hashed;
      // What was hashed must still be the file walked, as it was.
      struct stat after;
      // Looks at the name the way Child did, through a link only with followsym, so that the two
      // stamps are comparable.
      if (::fstatat(dfd, name.c_str(), &after, o_.followsym ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
          FileStamp::Of(after) == w->stamp) {
        w->entry.etag = etag;
        // The cache gets the ETag only if the stamp taken with the hash is also the walked one;
        // otherwise a later run could pair it with different content.
        if (o_.etags != nullptr && !kept.etag.empty() && kept.stamp == w->stamp) {
          o_.etags->Keep(w->local, kept.stamp, kept.etag);
        }
        return true;
      }
      if (attempt == 2) {
        Unreadable(w->local, "it changed while it was read");
        return false;
      }
      if (::fstatat(dfd, name.c_str(), &after, o_.followsym ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(after.st_mode)) {
        Unreadable(w->local, "it changed while it was read");
        return false;
      }
      // Takes the changed file as the new starting point, so the second attempt is compared with
      // its present state and the entry's size, time and mode follow.
      w->stamp = FileStamp::Of(after);
      w->id = WalkedId::Of(after, o_.followsym);
      w->entry.size = static_cast<uint64_t>(after.st_size);
      w->entry.mtime_ns = MtimeNs(after);
      w->entry.mode = static_cast<uint32_t>(after.st_mode & 07777);
    }
  }

  const SnapshotWalkOptions& o_;
  std::vector<WalkedEntry>* out_;
  SnapshotWalkCounts* counts_;
  Names names_;
  std::set<Ino> dirs_;                 // the directories being walked (cycles)
  // The paths are manifest paths, not local ones, as they become hardlink targets.
  std::map<Ino, std::string> links_;   // a linked file's first path
};

}  // namespace

Status SnapshotRootNames(const std::vector<std::string>& roots, std::vector<std::string>* names) {
  names->clear();
  // A single root needs no base name, so even "/" is accepted here.
  if (roots.size() == 1) {
    names->push_back(".");
    return Status::OK();
  }
  std::map<std::string, std::string> seen;
  for (const std::string& r : roots) {
    const std::string base = BaseName(r);
    if (base.empty() || base == "." || base == "..") {
      return Status::Error("backup: --dir " + TermSafe(r) +
                           " has no base name to stand for it beside other --dir");
    }
    // Remembers which root took the name, so the error can show both: "/srv/a" and "/home/a" clash
    // on "a".
    const auto [it, first] = seen.emplace(base, r);
    if (!first) {
      return Status::Error("backup: --dir " + TermSafe(it->second) + " and --dir " +
                           TermSafe(r) + " have one base name (\"" + TermSafe(base) +
                           "\"): a snapshot of several directories names each by its base name");
    }
    names->push_back(base);
  }
  return Status::OK();
}

Status CheckSnapshotRoots(const std::vector<std::string>& roots, bool followsym) {
  for (const std::string& r : roots) {
    int fd = -1;
    if (Status st = OpenRoot(r, followsym, &fd); !st.ok()) return st;
    ::close(fd);
  }
  return Status::OK();
}

Status WalkSnapshot(const std::vector<std::string>& roots, const SnapshotWalkOptions& options,
                    std::vector<WalkedEntry>* out, SnapshotWalkCounts* counts) {
  std::vector<std::string> names;
  if (Status st = SnapshotRootNames(roots, &names); !st.ok()) return st;
  // One Walker serves all roots, so a file linked under two of them is stored once and then as a
  // hardlink.
  Walker w(options, out, counts);
  for (size_t i = 0; i < roots.size(); ++i) {
    // Entries of earlier roots have already been emitted when a later root fails.
    if (Status st = w.Root(roots[i], names[i]); !st.ok()) return st;
  }
  return Status::OK();
}

}  // namespace ostrel
