// Opening the LevelDB database of a state store (the resume record stores,
// the sync index) so that damage never blocks later runs.
//
// A full disk or a crash without fsync can leave a database whose CURRENT
// or MANIFEST file is lost or garbled. LevelDB then refuses to open it
// ("Corruption: ..."), and every later run of the task would fail the same
// way. What is kept in these databases is a convenience (progress to resume
// from, files known to be sent), so a damaged one is rebuilt, or given up:
//   1. leveldb::RepairDB rebuilds the database from its logs and tables;
//   2. if it still does not open, the directory is renamed aside (its name
//      plus ".damaged-" and the local time, e.g. ".damaged-20261215-103828")
//      and a new, empty database is made in its place.
// Either way a warning names the directory; the run goes on.
//
// The same holds for damage found later, while the database is read or
// written (a garbled table gives "Corruption: corrupted compressed block
// contents" from a lookup, though the open went well): RecoverStateDb closes
// the database, repairs it or moves it aside, and opens it again.
//
// Damage is what LevelDB reports as corruption, and also a directory that
// holds LevelDB's files but no CURRENT (opened as it is, LevelDB would make
// a new, empty database beside them and the old records would be dropped
// without a word). Any other failure (a database held by another process,
// a permission, a full disk while opening) is returned as it is: nothing is
// repaired or moved.
//
// Not thread-safe for one directory: the callers open a database only while
// they hold the task's lock file (state/lockfile.h), so no other run opens
// or repairs it at the same time.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace leveldb {
class DB;
struct Options;
}  // namespace leveldb

namespace ostrel {

// Opens the database in `dir` with `options` (create_if_missing is set
// here), creating `dir` and its parents first, and recovering from damage
// as above. A `dir` below AppDir() is opened only when every directory on
// the way is the user's (state/state_dir.h); otherwise that refusal is the
// error and nothing is read. `what` names the store in the warnings ("resume store", "sync
// index"), `lost` says what a new, empty database means for the user
// ("its progress is lost"). On success *db is the open database; on
// failure *db is null and the error is the database's text, unlogged.
Status OpenStateDb(const std::string& dir, const leveldb::Options& options, std::string_view what,
                   std::string_view lost, leveldb::DB** db);

// Damage found in the open database *db (`damage` is LevelDB's text): closes
// *db, then repairs or replaces the database as above (the warning names
// `damage`) and opens it into *db. On failure *db is null and the error is
// returned, unlogged. The caller makes sure nobody uses the old handle.
Status RecoverStateDb(const std::string& dir, const leveldb::Options& options, std::string_view what,
                      std::string_view lost, const std::string& damage, leveldb::DB** db);

}  // namespace ostrel
