// ReadOnlyDb: a LevelDB database read without writing to it. LevelDB has no
// read-only open: opening a database takes its LOCK file and writes a new
// log and manifest. A dry run must leave the user's state as it found it,
// and a running Sync may hold the database, so the database's files are
// taken into a private temporary directory (table files, which LevelDB never
// changes once written, hard-linked where the file system allows; the
// others copied) and that copy is opened. The original directory is only
// read.
//
// The copy is a view at the moment of the copy; records written after it
// are not seen. If a running owner compacts the database while it is being
// copied (a table named by the copied manifest is gone), the copy is tried
// again a few times before the open fails.
//
// Thread safety: db() may be read from any number of threads (LevelDB's
// own reads are thread-safe); the object is made and destroyed by one owner.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"

namespace leveldb {
class DB;
}  // namespace leveldb

namespace ostrel {

class ReadOnlyDb {
 public:
  // Opens a copy of the database in `dir`. When `dir` holds no database (no
  // CURRENT file; the directory may be missing), *out stays null and the
  // result is OK: there is nothing recorded. Errors name the directory.
  static Status Open(const std::string& dir, std::unique_ptr<ReadOnlyDb>* out);

  ~ReadOnlyDb();  // closes the copy and removes it
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  leveldb::DB* db() const { return db_; }

 private:
  ReadOnlyDb(std::string copy_dir, leveldb::DB* db) : copy_dir_(std::move(copy_dir)), db_(db) {}
  std::string copy_dir_;
  leveldb::DB* db_;
};

}  // namespace ostrel
