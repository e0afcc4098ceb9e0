/*
 * Recreates entries relative to an open directory descriptor, then gives them their owner, mode
 * and time. Apart from MakeDir, the makers first look at what is at the name, keep it if it
 * already fits, and otherwise build a replacement under a temporary name and rename it into place.
 * New entries get provisional modes such as 0700 and 0600, so ApplyMeta has to follow; for a
 * directory it comes after the contents, because adding entries changes the directory's
 * modification time. System calls work on the descriptor and name, while `shown` serves the error
 * texts. The state shared between calls is the name cache in OwnerMap.
 */
#include "backup/entry_restore.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/goformat.h"
#include "base/syserror.h"

namespace ostrel {

namespace {

// The sticky bit is not among these, so without owners ModeOf turns 07755 into 01755 and 04755
// into 0755.
constexpr uint32_t kSetIds = S_ISUID | S_ISGID;

// A buffer size for the name lookups: what sysconf suggests, at least 16 KiB.
size_t LookupBufSize(int name) {
  // sysconf gives -1 when it has no figure; taking the maximum as a signed long, before the cast,
  // turns that into 16384 instead of a huge size.
  const long n = sysconf(name);
  return static_cast<size_t>(std::max<long>(n, 16384));
}

// Division truncates toward zero, so negative times need the correction: -1 ns gives s = 0 and r =
// -1, which becomes tv_sec = -1 and tv_nsec = 999999999. A negative tv_nsec would be refused by
// utimensat.
timespec SpecOf(int64_t ns) {
  timespec t{};
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  if (r < 0) {  // before 1970: the remainder stays within 0..999999999
    r += 1000000000;
    --s;
  }
  t.tv_sec = static_cast<time_t>(s);
  t.tv_nsec = static_cast<long>(r);
  return t;
}

// The inverse of SpecOf: {-1, 999999999} gives -1 again. tv_sec is widened before the
// multiplication so that the product is computed in 64 bits.
int64_t NsOf(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sockets and devices match no kind, so an entry that turned into one is reported as changed.
bool TypeIs(const struct stat& st, EntryKind kind) {
  switch (kind) {
    case EntryKind::kFile: return S_ISREG(st.st_mode);
    case EntryKind::kDir: return S_ISDIR(st.st_mode);
    case EntryKind::kSymlink: return S_ISLNK(st.st_mode);
    case EntryKind::kFifo: return S_ISFIFO(st.st_mode);
  }
  return false;
}

// Renames the new entry `tmp` over `name`, or removes it when that fails.
Status PutInPlace(int dirfd, const std::string& tmp, const std::string& name,
                  const std::string& shown) {
  if (renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0) return Status::OK();
  // Saved at once, since the unlinkat below may overwrite errno.
  const int e = errno;
  unlinkat(dirfd, tmp.c_str(), 0);
  // The callers have already refused a directory at this name; this catches one that appeared
  // between their check and the rename.
  if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) {
    return Status::Error(shown + " is a directory: not replaced");
  }
  return PathError("rename", shown, e);
}

// What is at `name`: *exists false when nothing; an error when it cannot
// be examined.
Status Lstat(int dirfd, const std::string& name, const std::string& shown, struct stat* st,
             bool* exists) {
  // Without following links, a dangling symbolic link counts as an existing entry. *st is
  // meaningful only when *exists is true.
  if (fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
    *exists = true;
    return Status::OK();
  }
  if (errno != ENOENT) return PathError("lstat", shown, errno);
  *exists = false;
  return Status::OK();
}

// Makes a new entry with `make(tmp)` under a temporary name and renames it
// over `name`. `make` returns 0 or -1 with errno set; EEXIST (a name taken
// meanwhile) draws another name.
template <typename Make>
Status MakeAndPlace(int dirfd, const std::string& name, const std::string& shown, const char* op,
                    Make make) {
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = NewEntryTempName(name);
    if (make(tmp) != 0) {
      // Attempts 0 to 7 may go round again, so a ninth EEXIST in a row is returned as an error.
      // `make` must leave errno as its failing call set it.
      if (errno == EEXIST && attempt < 8) continue;
      return PathError(op, shown, errno);
    }
    return PutInPlace(dirfd, tmp, name, shown);
  }
}

}  // namespace

uid_t OwnerMap::Uid(const std::string& user, int64_t uid) {
  if (!user.empty()) {
    // The lock is held through the lookup, so threads asking for the same new name wait and then
    // find the cached answer instead of looking it up again.
    std::lock_guard<std::mutex> l(mu_);
    auto it = users_.find(user);
    if (it == users_.end()) {
      std::vector<char> buf(LookupBufSize(_SC_GETPW_R_SIZE_MAX));
      passwd pw{};
      passwd* found = nullptr;
      // getpwnam_r returns 0 for an unknown name too and then leaves `found` null, so both are
      // tested.
      const bool ok = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
      // Failures are cached as well, as -1, which chown reads as "leave unchanged" and so cannot
      // be an owner to set. Only the number is kept, because the strings in `pw` point into `buf`.
      it = users_.emplace(user, ok ? found->pw_uid : static_cast<uid_t>(-1)).first;
    }
    if (it->second != static_cast<uid_t>(-1)) return it->second;
  }
  return static_cast<uid_t>(uid);
}

// Works as Uid does, with the group database. Both caches share one mutex, so a slow user lookup
// also delays group lookups.
gid_t OwnerMap::Gid(const std::string& group, int64_t gid) {
  if (!group.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) {
      std::vector<char> buf(LookupBufSize(_SC_GETGR_R_SIZE_MAX));
      struct group gr {};
      struct group* found = nullptr;
      const bool ok = getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found;
      it = groups_.emplace(group, ok ? found->gr_gid : static_cast<gid_t>(-1)).first;
    }
    if (it->second != static_cast<gid_t>(-1)) return it->second;
  }
  return static_cast<gid_t>(gid);
}

// The policy keeps only the pointer, so `names` has to outlive it.
MetaPolicy MetaPolicy::ForThisProcess(OwnerMap* names) {
  MetaPolicy p;
  p.owners = geteuid() == 0;
  p.names = names;
  return p;
}

uint32_t MetaPolicy::ModeOf(const EntryMeta& m) const {
  return owners ? (m.mode & 07777) : (m.mode & 07777 & ~kSetIds);
}

bool MetaHolds(const struct stat& st, EntryKind kind, const EntryMeta& m, const MetaPolicy& p) {
  // Either id being -1 means no owner is recorded, and ownership is then not compared. ApplyMeta
  // uses the same condition; if the two differed, an entry could be judged finished with its owner
  // still unset.
  if (p.owners && p.names && m.uid >= 0 && m.gid >= 0) {
    if (st.st_uid != p.names->Uid(m.user, m.uid) || st.st_gid != p.names->Gid(m.group, m.gid)) {
      return false;
    }
  }
  if (kind != EntryKind::kSymlink && (st.st_mode & 07777) != p.ModeOf(m)) return false;
  // Compared to the nanosecond: where the file system stores coarser times this may never match,
  // and the metadata is then simply applied again.
  return NsOf(st.st_mtim) == m.mtime_ns;
}

Status ApplyMeta(int dirfd, const std::string& name, const std::string& shown, EntryKind kind,
                 const EntryMeta& m, const MetaPolicy& p, const struct stat* given) {
  // An empty name is the directory itself (AT_EMPTY_PATH, fchmod, futimens).
  const int self = name.empty() ? AT_EMPTY_PATH : 0;
  // Used only in the branches for a named entry; those for an empty name work on dirfd directly.
  const char* const at = name.empty() ? nullptr : name.c_str();
  struct stat st;
  if (given) {
    st = *given;
  } else if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW | self) != 0) {
    return PathError("lstat", shown, errno);
  }
  // Checked before anything is changed, so that metadata meant for one type is not put on an entry
  // that has taken its place.
  if (!TypeIs(st, kind)) return Status::Error(shown + " changed its type while it was restored");
  if (MetaHolds(st, kind, m, p)) return Status::OK();
  bool chowned = false;
  if (p.owners && p.names && m.uid >= 0 && m.gid >= 0) {
    const uid_t uid = p.names->Uid(m.user, m.uid);
    const gid_t gid = p.names->Gid(m.group, m.gid);
    if (st.st_uid != uid || st.st_gid != gid) {
      if (fchownat(dirfd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW | self) != 0) {
        return PathError("chown", shown, errno);
      }
      chowned = true;
    }
  }
  // A change of owner clears the setuid and setgid bits and nothing else.
  const bool mode_holds = (st.st_mode & 07777) == p.ModeOf(m) && !(chowned && (p.ModeOf(m) & kSetIds));
  if (kind != EntryKind::kSymlink && !mode_holds) {
    const int r = name.empty() ? fchmod(dirfd, p.ModeOf(m))
                               : fchmodat(dirfd, at, p.ModeOf(m), AT_SYMLINK_NOFOLLOW);
    if (r != 0) return PathError("chmod", shown, errno);
  }
  // UTIME_OMIT leaves the access time alone.
  const timespec times[2] = {{0, UTIME_OMIT}, SpecOf(m.mtime_ns)};
  const int r = name.empty() ? futimens(dirfd, times)
                             : utimensat(dirfd, at, times, AT_SYMLINK_NOFOLLOW);
  if (r != 0) {
    return PathError("set times of", shown, errno);
  }
  return Status::OK();
}

Status MakeDir(int dirfd, const std::string& name, const std::string& shown, bool* made) {
  *made = false;
  // Owner-only access lets the contents be written even if the final mode is something like 0500,
  // which would stop an ordinary user from creating entries in it.
  if (mkdirat(dirfd, name.c_str(), 0700) == 0) {
    *made = true;
    return Status::OK();
  }
  if (errno != EEXIST) return PathError("mkdir", shown, errno);
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("lstat", shown, errno);
  }
  // A symbolic link to a directory fails here as well, so nothing is restored through it.
  if (!S_ISDIR(st.st_mode)) return Status::Error(shown + " is there and is not a directory");
  return Status::OK();
}

Status MakeEmptyFile(int dirfd, const std::string& name, const std::string& shown, bool* made) {
  *made = false;
  struct stat st;
  bool exists = false;
  if (Status s = Lstat(dirfd, name, shown, &st, &exists); !s.ok()) return s;
  if (exists && S_ISDIR(st.st_mode)) return Status::Error(shown + " is a directory: not replaced");
  // A regular file with content is not truncated but replaced by a new inode, so its other hard
  // links keep their data.
  if (exists && S_ISREG(st.st_mode) && st.st_size == 0) return Status::OK();
  *made = true;
  // *made is set before the attempt, so it tells something only when the returned status is OK.
  return MakeAndPlace(dirfd, name, shown, "create", [&](const std::string& tmp) {
    // O_EXCL makes a taken temporary name fail with EEXIST, which is what MakeAndPlace retries on.
    const int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) return -1;
    close(fd);
    return 0;
  });
}

Status MakeSymlink(int dirfd, const std::string& name, const std::string& target,
                   const std::string& shown, bool* made) {
  *made = false;
  struct stat st;
  bool exists = false;
  if (Status s = Lstat(dirfd, name, shown, &st, &exists); !s.ok()) return s;
  if (exists && S_ISDIR(st.st_mode)) return Status::Error(shown + " is a directory: not replaced");
  // The size lstat gives for a link is normally the length of its target, so a link of another
  // length is replaced without being read.
  if (exists && S_ISLNK(st.st_mode) && static_cast<size_t>(st.st_size) == target.size()) {
    // The extra byte exposes a link that has meanwhile grown: readlinkat then returns more than
    // target.size() and the comparison fails. readlinkat adds no terminator, hence the use of its
    // count.
    std::string now(target.size() + 1, '\0');
    const ssize_t n = readlinkat(dirfd, name.c_str(), now.data(), now.size());
    if (n == static_cast<ssize_t>(target.size()) && now.compare(0, target.size(), target) == 0) {
      return Status::OK();
    }
  }
  *made = true;
  return MakeAndPlace(dirfd, name, shown, "symlink", [&](const std::string& tmp) {
    return symlinkat(target.c_str(), dirfd, tmp.c_str());
  });
}

Status MakeFifo(int dirfd, const std::string& name, const std::string& shown, bool* made) {
  *made = false;
  struct stat st;
  bool exists = false;
  if (Status s = Lstat(dirfd, name, shown, &st, &exists); !s.ok()) return s;
  if (exists && S_ISDIR(st.st_mode)) return Status::Error(shown + " is a directory: not replaced");
  if (exists && S_ISFIFO(st.st_mode)) return Status::OK();
  *made = true;
  return MakeAndPlace(dirfd, name, shown, "mkfifo", [&](const std::string& tmp) {
    return mkfifoat(dirfd, tmp.c_str(), 0600);
  });
}

Status MakeHardLink(int from_dirfd, const std::string& from_name, int dirfd,
                    const std::string& name, const std::string& shown, bool* made) {
  *made = false;
  struct stat from;
  if (fstatat(from_dirfd, from_name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("lstat the first name of", shown, errno);
  }
  if (!S_ISREG(from.st_mode)) {
    return Status::Error(shown + ": its first name is not a regular file");
  }
  struct stat st;
  bool exists = false;
  if (Status s = Lstat(dirfd, name, shown, &st, &exists); !s.ok()) return s;
  if (exists && S_ISDIR(st.st_mode)) return Status::Error(shown + " is a directory: not replaced");
  // This check is needed for more than speed: rename does nothing and reports success when both
  // names are the same inode, which would leave the temporary name behind.
  if (exists && st.st_dev == from.st_dev && st.st_ino == from.st_ino) return Status::OK();
  *made = true;
  // linkat without AT_SYMLINK_FOLLOW links the entry itself, never what a
  // link names; the first name was just seen to be a regular file.
  return MakeAndPlace(dirfd, name, shown, "link", [&](const std::string& tmp) {
    return linkat(from_dirfd, from_name.c_str(), dirfd, tmp.c_str(), 0);
  });
}

// Reads the file in chunks and remembers where a run of zero blocks began, across chunk borders
// too, so that a long run is punched with one call when it ends. `fd` must be open for reading and
// writing. Punching can change the modification time, which therefore has to be set afterwards.
Status MakeHoles(int fd, const std::string& shown) {
  struct stat st;
  if (fstat(fd, &st) != 0) return PathError("stat", shown, errno);
  const int64_t blk = st.st_blksize > 0 ? st.st_blksize : 4096;
  const int64_t size = st.st_size;
  constexpr int64_t kChunk = 1 << 20;
  // Rounded down to whole blocks so that reads stay block-aligned: a block size of 12288 gives
  // 1044480, which is 85 blocks.
  const int64_t chunk = kChunk - kChunk % blk;
  std::vector<char> buf(static_cast<size_t>(chunk));
  int64_t run_start = -1;  // start of the zero run being collected
  auto punch = [&](int64_t end) -> Status {
    // Without a pending run this does nothing. EOPNOTSUPP is accepted because the file is complete
    // either way and only stays dense.
    if (run_start >= 0 && end > run_start &&
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, run_start, end - run_start) != 0 &&
        errno != EOPNOTSUPP) {
      return PathError("punch a hole in", shown, errno);
    }
    run_start = -1;
    return Status::OK();
  };
  // A partial last block is never examined: with size 10000 and blocks of 4096, the blocks at 0
  // and 4096 are read and the last 1808 bytes stay as they are.
  for (int64_t off = 0; off + blk <= size;) {
    const int64_t want = std::min<int64_t>(chunk, (size - off) / blk * blk);
    const ssize_t n = pread(fd, buf.data(), static_cast<size_t>(want), off);
    if (n < 0) return PathError("read", shown, errno);
    if (n < blk) break;
    // A short read counts only for its whole blocks; the next read starts at the first block not
    // fully seen.
    const int64_t whole = n / blk * blk;
    for (int64_t b = 0; b < whole; b += blk) {
      const char* p = buf.data() + b;
      // If the first byte is zero and every byte equals its successor, the whole block is zero;
      // memcmp checks this without a second buffer of zeros.
      const bool zero = p[0] == 0 && std::memcmp(p, p + 1, static_cast<size_t>(blk - 1)) == 0;
      if (zero && run_start < 0) run_start = off + b;
      if (!zero) {
        if (Status s = punch(off + b); !s.ok()) return s;
      }
    }
    off += whole;
    // Flushes a run that reaches the last whole block, as no later nonzero block will end it.
    if (off + blk > size) return punch(off);
  }
  return punch(size / blk * blk);
}

std::string NewEntryTempName(const std::string& base) {
  uint32_t r = 0;
  // The fallback is guessable but sufficient, since the makers create entries exclusively and draw
  // again on a clash.
  if (getrandom(&r, sizeof r, 0) != sizeof r) {
    r = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r)) ^ static_cast<uint32_t>(getpid());
  }
  const std::string tail = Sprintf(".ostrel-new-%08x", r);
  // The tail is 20 bytes and the leading dot one, so a base of up to 234 bytes is kept whole. A
  // longer one is replaced by its hash, giving at most 37 bytes.
  if (base.size() + tail.size() + 1 <= 255) return "." + base + tail;
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char ch : base) h = (h ^ ch) * 1099511628211ULL;
  return Sprintf(".%x", h) + tail;
}

}  // namespace ostrel
