// The restore of a snapshot's entries other than a file's content, in a
// directory already opened below the target (tree/beneath.h): directories,
// symbolic links, hard links and FIFOs made, and every entry's owner, mode
// and modification time set.
//
// Nothing here follows a link: links are made with symlinkat and linkat,
// owners set with fchownat(AT_SYMLINK_NOFOLLOW), modes with
// fchmodat(AT_SYMLINK_NOFOLLOW) (never on a link: Linux has no mode of its
// own for one), times with utimensat(AT_SYMLINK_NOFOLLOW). A new link or
// FIFO is made under a temporary name of its own (random, in the same
// directory) and renamed over the final one, so an entry that is there
// already is replaced in one step and nothing is written through it.
//
// The owner is set only when the process runs as root, as tar does: by the
// entry's user and group names where they exist on this machine, else by
// its numbers. Any other user keeps its own uid and gid for what it makes,
// and the setuid and setgid bits are dropped from the modes.
//
// Thread safety: the functions may run on many threads at once for
// different entries; an OwnerMap is shared (its cache is under a mutex).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/status.h"

namespace ostrel {

// What an entry's metadata is to be.
struct EntryMeta {
  uint32_t mode = 0;  // st_mode & 07777
  int64_t uid = -1;
  int64_t gid = -1;
  std::string user;   // names, "" when none
  std::string group;
  int64_t mtime_ns = 0;  // Unix nanoseconds
};

// The ids an entry's owner has on this machine: its names looked up (once
// each), else its numbers.
class OwnerMap {
 public:
  uid_t Uid(const std::string& user, int64_t uid);
  gid_t Gid(const std::string& group, int64_t gid);

 private:
  std::mutex mu_;
  std::map<std::string, uid_t> users_;  // guarded by mu_; -1: no such name
  std::map<std::string, gid_t> groups_;
};

// How metadata is applied in this run.
struct MetaPolicy {
  bool owners = false;  // set owners (running as root)
  OwnerMap* names = nullptr;

  // The policy of this process: owners when the effective uid is 0.
  static MetaPolicy ForThisProcess(OwnerMap* names);
  // The mode that is set: the entry's, less setuid and setgid without owners.
  uint32_t ModeOf(const EntryMeta& m) const;
};

// The kinds of entry this file makes.
enum class EntryKind { kFile, kDir, kSymlink, kFifo };

// Sets owner (with p.owners), mode (not on a link) and modification time of
// `name` in directory `dirfd` (an empty `name`: of the directory `dirfd`
// itself), in that order (a change of owner clears the
// setuid bits, so the mode comes after it); what is already as wanted is
// left alone. `st`: the entry's lstat, when the caller has it (else taken
// here). `shown` names the entry in errors.
Status ApplyMeta(int dirfd, const std::string& name, const std::string& shown, EntryKind kind,
                 const EntryMeta& m, const MetaPolicy& p, const struct stat* st = nullptr);

// Whether the entry whose lstat is `st` already has the metadata `m` asks
// for (owner only with p.owners, mode not for a link).
bool MetaHolds(const struct stat& st, EntryKind kind, const EntryMeta& m, const MetaPolicy& p);

// Makes directory `name` (mode 0700 for now: its own mode is set after its
// contents). A directory already there is kept (*made false); anything else
// there is an error.
Status MakeDir(int dirfd, const std::string& name, const std::string& shown, bool* made);

// Makes an empty regular file `name` (mode 0600 for now). An empty regular
// file already there is kept (*made false); another entry that is no
// directory is replaced.
Status MakeEmptyFile(int dirfd, const std::string& name, const std::string& shown, bool* made);

// Makes a symbolic link `name` to `target`. One already there with that
// target is kept (*made false); another entry that is no directory is
// replaced; a directory is an error.
Status MakeSymlink(int dirfd, const std::string& name, const std::string& target,
                   const std::string& shown, bool* made);

// Makes a FIFO `name`, keeping one already there (*made false); another
// entry that is no directory is replaced; a directory is an error.
Status MakeFifo(int dirfd, const std::string& name, const std::string& shown, bool* made);

// Makes `name` in `dirfd` another name of the regular file `from_name` in
// `from_dirfd` (which must not be a link). One that is that file already is
// kept (*made false); another entry that is no directory is replaced.
Status MakeHardLink(int from_dirfd, const std::string& from_name, int dirfd,
                    const std::string& name, const std::string& shown, bool* made);

// Turns the runs of zero bytes of the open regular file `fd` into holes
// (whole blocks of the file system's size only), its content unchanged: a
// sparse file restored as one.
Status MakeHoles(int fd, const std::string& shown);

// A temporary name for a new entry beside `base`, hidden and within
// NAME_MAX, with a random part.
std::string NewEntryTempName(const std::string& base);

}  // namespace ostrel
