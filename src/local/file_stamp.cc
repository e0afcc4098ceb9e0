/*
 * Turns stat results into stamps and compares them field by field, times down to the nanosecond.
 */
#include "local/file_stamp.h"

namespace ostrel {

FileStamp FileStamp::Of(const struct stat& st) {
  FileStamp s;
  s.valid = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

FileStamp FileStamp::OfPath(const std::string& path) {
  struct stat st;
  // The default stamp has valid false, so a path that cannot be examined never matches, even
  // against itself.
  if (::stat(path.c_str(), &st) != 0) return FileStamp();
  return Of(st);
}

bool FileStamp::operator==(const FileStamp& o) const {
  return valid && o.valid && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

}  // namespace ostrel
