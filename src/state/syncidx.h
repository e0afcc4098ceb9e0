// syncIdx: the sync index of one sync task (vault, directory, trim path,
// prefix): a store only. It answers whether a file (a fileEntry the run's
// walk made, with the file's content ETag, size and modification time) is
// already in the vault with its present content, and it records each file
// uploaded, through a background writer, in a LevelDB database of its own
// (SyncLevelDbDir of the task, state/appdir.h). The walk is the tree run's
// (tree/source.h).
//
// Database content, one entry per file ever synchronised by the task:
//   key   vault + archive (no separator: vault "ab" with archive "c" and
//         vault "a" with archive "bc" share a key)
//   value etag + "|" + size + "|" + mtime (decimal; mtime in Unix seconds)
// The mtime is stored but never compared: a touched file with the same
// content stays synchronised; a changed file has another ETag. Entries are
// never deleted.
//
// Lookups read a snapshot taken at open, so records written during a run are
// seen by the next run only. A table found damaged by a lookup or a write is
// repaired or moved aside as damage at open is (state/state_db.h); the
// lookup finds nothing, so the file is sent again.
//
// Threads: the writer (the only thread that writes to the database,
// state/db_writer.h, fed by a queue of 100 records; what is queued when it
// wakes goes in as one LevelDB write batch), and the callers. IsSynced and
// SyncLog may be called from any number of threads at once, and Flush from
// any thread at any time while the index lives. Exit (or the destructor)
// must not run concurrently with IsSynced or SyncLog: the command calls it
// once every worker has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <mutex>

#include "base/status.h"
#include "local/file_stamp.h"
#include "local/walked_file.h"
#include "state/db_writer.h"
#include "state/state_db.h"

namespace leveldb {
class DB;
class Env;
class Snapshot;
}  // namespace leveldb

namespace ostrel {

class ReadOnlyDb;

// The task's parameters. The index uses DbDir; the others are carried for
// the command.
struct syncConfig {
  std::string DbDir;        // SyncLevelDbDir of the task's lockParam
  std::string Vault;        // target vault
  std::string Dir;          // the local directory to walk
  std::string Trimpath;     // the path text cut from archive names
  std::string Prefix;       // the text put in front of archive names
  bool TransWinSep = false; // backslashes to slashes in archive names
  bool Followsym = false;   // follow symbolic links during the walk
  // The database's file system; nullptr is the default one. Tests put a
  // failing one here.
  leveldb::Env* DbEnv = nullptr;
  // Look up only (a dry run): the database is read through a private copy
  // (state/readonly_db.h) and never written, created or locked; a missing
  // database holds no record. SyncLog is refused. DbEnv is not used.
  bool ReadOnly = false;
};

// One local file found by the run's walk.
struct fileEntry {
  std::string FilePath;    // absolute; for a followed link, its target's path
  std::string Etag;        // content ETag (local/etag.h), taken by the walk
  int64_t FileSize = 0;    // bytes, at the walk
  int64_t ModifyTime = 0;  // Unix seconds, at the walk
  // The file's stamp when the walk hashed it, when that stamp can vouch for
  // Etag (local/file_stamp.h); else invalid. While the file's stamp is this
  // one, its content is what the walk hashed and need not be read again.
  FileStamp Stamp = FileStamp();
  // The file the walk saw under FilePath: only that file is sent.
  WalkedId Id;
};

// The database key and value of a synchronised file.
std::string SyncLogKey(std::string_view vault, std::string_view archive);
std::string SyncLogValue(const fileEntry& fe);

class syncIdx {
 public:
  // Opens the database in cfg.DbDir (creating it and its parents; a damaged
  // one is repaired or replaced with a warning, state/db_recovery.h), takes
  // the lookup snapshot and starts the writer. Errors are the
  // database's, returned unlogged.
  static Status newSyncIdx(const syncConfig& cfg, std::unique_ptr<syncIdx>* out);

  ~syncIdx();  // Exit()
  syncIdx(const syncIdx&) = delete;
  syncIdx& operator=(const syncIdx&) = delete;

  // Whether `fe` is recorded as synchronised to `archive` of `vault` with its
  // present content: the stored ETag equals the file's ETag now and the
  // stored size equals its size now (the stored time is not compared). The
  // file's ETag now is the walk's while the file's stamp is fe.Stamp, else
  // it is computed again.
  // No record: false, OK. A stored value without exactly three "|" parts:
  // "invalid sync log format". A failed read, hash or file status: its error.
  Status IsSynced(std::string_view vault, std::string_view archive, const fileEntry& fe,
                  bool* synced);

  // After a successful upload: queues the record of `fe` under `archive` of
  // `vault`, unless the file changed since the walk ("file change during
  // sync", logged), so that a later run uploads it again. (A file whose stamp
  // is still fe.Stamp has not changed; another is hashed again.) A symbolic link
  // gives "symbol link file" (not logged). Once the writer has stopped on a
  // database failure, or after Exit, records are refused with an error.
  Status SyncLog(std::string_view vault, std::string_view archive, const fileEntry& fe);

  // Waits until every record queued so far is in the database (or dropped
  // after a database failure); the index stays open. What an interrupt
  // calls, from its own thread, before the process ends.
  void Flush();

  // Lets every queued record reach the database (the writer's current write
  // included) and closes it.
  // Idempotent; never waits on a stopped writer.
  void Exit();

 private:
  explicit syncIdx(const syncConfig& cfg);

  syncConfig cfg_;
  // The database (read-only: the copy's, owned by read_only_, or none) and
  // the snapshot lookups read.
  std::unique_ptr<ReadOnlyDb> read_only_;
  StateDb db_;
  // The records to write (key SyncLogKey, value SyncLogValue) and their
  // writer. Once a write failed, later records are dropped by the writer (it
  // keeps draining, so no sender waits for ever) and refused by SyncLog.
  DbWriter SyncLogChan;
  bool exited_ = false;  // Exit ran; touched by the owning thread only
};

}  // namespace ostrel
