// FileStamp: what identifies a local file's content version without reading
// it. A write to a file changes its modification and change times (and most
// often its size); replacing it changes its inode. So while a file's stamp
// is unchanged, a hash taken of it still holds, and the file need not be
// read again.
//
// One caveat: file times come from a coarse clock. A write in the same clock
// tick as the hash, after the hash read the file, leaves the times as they
// were. So a stamp vouches for a hash only when the file's last change
// (ctime) lies at least kSettledSeconds before the hash began: any later
// write then moves the change time. A file changed just before it was hashed
// is simply hashed again when asked (Vouches is false).
//
// Thread safety: plain values.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>

namespace ostrel {

struct FileStamp {
  // How long before a hash the file's last change must lie for the hash to
  // be trusted without reading the file again.
  static constexpr time_t kSettledSeconds = 2;

  bool valid = false;  // false: no stamp (never equal to anything)
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};

  static FileStamp Of(const struct stat& st);
  // stat(2) of `path` (following links); an invalid stamp when that fails.
  static FileStamp OfPath(const std::string& path);

  // Both valid and every field equal.
  bool operator==(const FileStamp& o) const;

  // Whether a hash begun at `hashed_at` (CLOCK_REALTIME) over the content
  // this stamp names can be trusted later while the stamp is unchanged.
  bool SettledAt(const struct timespec& hashed_at) const {
    return valid && ctime.tv_sec + kSettledSeconds <= hashed_at.tv_sec;
  }
};

// A hash of a file's content and the stamp the file had when it was hashed,
// kept only when the stamp can vouch for it (FileStamp::SettledAt).
struct StampedHash {
  std::string etag;  // "" when nothing is kept
  FileStamp stamp;

  // The kept hash holds for a file whose present stamp is `now`.
  bool HoldsFor(const FileStamp& now) const { return !etag.empty() && stamp == now; }
};

}  // namespace ostrel
