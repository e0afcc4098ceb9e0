#include "state/readonly_db.h"

#include <leveldb/db.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/syserror.h"
#include "state/state_dir.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// LevelDB's immutable table files.
bool IsTable(const std::string& name) {
  auto ends = [&](const char* suffix) {
    const std::string s = suffix;
    return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".ldb") || ends(".sst");
}

// Copies the database files of `src` into the empty directory `dst`.
Status CopyDbFiles(const std::string& src, const std::string& dst) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(src, ec)) {
    const std::string name = e.path().filename().string();
    // The owner's lock and its text logs are not part of the data.
    if (name == "LOCK" || name == "LOG" || name == "LOG.old") continue;
    if (!e.is_regular_file(ec)) continue;
    const std::string to = dst + "/" + name;
    // Only tables are linked: a link shares the original's data, and opening the copy may write to
    // the other files. A failed link, say across file systems, falls through to copying.
    if (IsTable(name) && ::link(e.path().c_str(), to.c_str()) == 0) continue;
    if (!fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing, ec)) {
      return PathError("copy", e.path().string(), ec.value());
    }
  }
  if (ec) return PathError("read", src, ec.value());
  return Status::OK();
}

}  // namespace

Status ReadOnlyDb::Open(const std::string& dir, std::unique_ptr<ReadOnlyDb>* out) {
  out->reset();
  // A database in a directory that is not the user's is not read at all,
  // as a real run would not open it.
  if (Status st = OpenStateDir(dir, /*create=*/false, nullptr); !st.ok()) {
    return st.IsNotFound() ? Status::OK() : st;
  }
  std::error_code ec;
  if (!fs::exists(dir + "/CURRENT", ec)) return Status::OK();

  const char* tmp = std::getenv("TMPDIR");
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrel-db-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return PathError("mkdtemp", templ, errno);
    Status st = CopyDbFiles(dir, templ);
    if (st.ok()) {
      leveldb::Options opts;
      opts.create_if_missing = false;
      leveldb::DB* db = nullptr;
      leveldb::Status s = leveldb::DB::Open(opts, templ, &db);
      if (s.ok()) {
        out->reset(new ReadOnlyDb(templ, db));
        return Status::OK();
      }
      st = Status::Error(s.ToString());
    }
    last_error = st.message();
    fs::remove_all(templ, ec);
  }
  return Status::Error("read database " + dir + ": " + last_error);
}

ReadOnlyDb::~ReadOnlyDb() {
  // Closed first, while its files still exist. Removing a hard-linked table drops only the copy's
  // name for it; the original stays.
  delete db_;
  std::error_code ec;
  fs::remove_all(copy_dir_, ec);
}

}  // namespace ostrel
