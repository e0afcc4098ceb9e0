#include "state/db_recovery.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/options.h>
#include <stdio.h>
#include <time.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/term_text.h"
#include "base/syserror.h"
#include "log/logext.h"
#include "state/appdir.h"
#include "state/state_dir.h"

namespace ostrel {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// LevelDB's files are there but CURRENT, which names the live MANIFEST, is
// not: the database is damaged, not absent.
bool LostCurrent(leveldb::Env* env, const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be listed counts as not damaged, which leaves it to the open to report
  // the cause.
  if (!env->GetChildren(dir, &names).ok()) return false;
  bool data = false;
  for (const std::string& n : names) {
    if (n == "CURRENT") return false;
    if (n.rfind("MANIFEST-", 0) == 0 || EndsWith(n, ".log") || EndsWith(n, ".ldb") ||
        EndsWith(n, ".sst")) {
      // The search goes on, because CURRENT may still come later in the list and settles the
      // matter.
      data = true;
    }
  }
  return data;
}

// dir + ".damaged-" + the local time; a suffix "-2", "-3", ... when a
// directory of that name is already there (two damages in one second).
Status MoveAside(const std::string& dir, std::string* moved_to) {
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = dir + ".damaged-" + stamp;
  for (int n = 1; n < 100; ++n) {
    const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
    std::error_code ec;
    // Checked first because rename would silently replace an empty directory of that name.
    if (std::filesystem::exists(to, ec)) continue;
    if (::rename(dir.c_str(), to.c_str()) != 0) {
      // The name was taken after the check, so the next suffix is tried.
      if (errno == EEXIST || errno == ENOTEMPTY) continue;
      return Status::Error("rename " + dir + " " + to + ": " + ErrnoText(errno));
    }
    *moved_to = to;
    return Status::OK();
  }
  return Status::Error("rename " + dir + ": too many damaged copies beside it");
}

}  // namespace

Status OpenStateDb(const std::string& dir, const leveldb::Options& given, std::string_view what,
                   std::string_view lost, leveldb::DB** db) {
  *db = nullptr;
  leveldb::Options options = given;
  options.create_if_missing = true;
  leveldb::Env* env = options.env != nullptr ? options.env : leveldb::Env::Default();
  // LevelDB creates the database directory but not its parents; and what
  // lies on the way must be the user's before a record is read or written.
  if (Status st = OpenStateDir(dir, /*create=*/true, nullptr); !st.ok()) return st;

  leveldb::Status s;
  if (LostCurrent(env, dir)) {
    s = leveldb::Status::Corruption(dir + "/CURRENT", "missing");
  } else {
    s = leveldb::DB::Open(options, dir, db);
    if (s.ok()) return Status::OK();
    *db = nullptr;
    if (!s.IsCorruption()) return Status::Error(s.ToString());
  }
  return RecoverStateDb(dir, options, what, lost, s.ToString(), db);
}

Status RecoverStateDb(const std::string& dir, const leveldb::Options& given, std::string_view what,
                      std::string_view lost, const std::string& damage, leveldb::DB** db) {
  delete *db;
  *db = nullptr;
  leveldb::Options options = given;
  options.create_if_missing = true;
  leveldb::Status s;

  leveldb::Status repaired = leveldb::RepairDB(dir, options);
  if (repaired.ok()) {
    s = leveldb::DB::Open(options, dir, db);
    if (s.ok()) {
      LOG_WARNF("%s %s was damaged (%s): repaired", std::string(what), TermSafe(dir), damage);
      return Status::OK();
    }
    *db = nullptr;
  } else {
    s = repaired;
  }

  std::string moved_to;
  if (Status st = MoveAside(dir, &moved_to); !st.ok()) {
    return Status::Error(damage + "; not repaired (" + s.ToString() + "); " + st.message());
  }
  if (Status st = OpenStateDir(dir, /*create=*/true, nullptr); !st.ok()) return st;
  s = leveldb::DB::Open(options, dir, db);
  if (!s.ok()) {
    *db = nullptr;
    return Status::Error(s.ToString());
  }
  LOG_WARNF("%s %s was damaged (%s) and could not be repaired: moved aside to %s and a new one "
            "started (%s)",
            std::string(what), dir, damage, moved_to, std::string(lost));
  return Status::OK();
}

}  // namespace ostrel
