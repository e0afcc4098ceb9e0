/*
 * Remembers which files were sent, so that a later run can skip those whose hash and size are
 * unchanged. IsSynced compares a file with the stored text, while SyncLog checks the file once
 * more and queues a new text for the background writer, which puts it into the same database.
 * Lookups read a snapshot taken at open, and again after a repair, so records written since then
 * stay unseen. An index comes from newSyncIdx and ends with Exit, which drains the writer before
 * closing the database.
 */
#include "state/syncidx.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/syserror.h"
#include "local/etag.h"
#include "log/logext.h"
#include "state/readonly_db.h"

namespace ostrel {

std::string SyncLogKey(std::string_view vault, std::string_view archive) {
  std::string k;
  k.reserve(vault.size() + archive.size());
  k.append(vault).append(archive);
  return k;
}

// A file with Etag e1, size 5 and time 100 gives "e1|5|100"; IsSynced needs exactly three parts
// and compares the first two.
std::string SyncLogValue(const fileEntry& fe) {
  return Sprintf("%s|%d|%d", fe.Etag, fe.FileSize, fe.ModifyTime);
}

namespace {

// Go's strconv.ParseInt(s, 10, 64) with a failure read as 0: an optional
// sign, decimal digits only, in range.
int64_t ParseSizeOrZero(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars accepts a leading minus but not a plus, so the sign is taken off and only a minus
  // put back. A second sign must be refused here, else "+-5" would read as -5.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return 0;
  std::string text(neg ? "-" : "");
  text.append(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Empty parts are kept: "a||" gives "a", "" and "". The parts point into the text behind s, which
// must outlive them.
std::vector<std::string_view> SplitBar(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    if (bar == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, bar - start));
    start = bar + 1;
  }
}

}  // namespace

syncIdx::syncIdx(const syncConfig& cfg)
    : cfg_(cfg),
      db_("sync index", "its files are checked and sent again"),
      SyncLogChan(&db_, 100,
                  [](const DbWriter::Item& rec, const Status& st) {
                    // The record that fails is the one reported; later ones
                    // are dropped and refused (see the header).
                    LOG_ERRORF("sync log [%s] to leveldb: %s", rec.key, st.message());
                    return false;
                  },
                  [](const DbWriter::Item& rec) { LOG_DEBUGF("sync log [%s] to leveldb", rec.key); }) {}

Status syncIdx::newSyncIdx(const syncConfig& cfg, std::unique_ptr<syncIdx>* out) {
  std::unique_ptr<syncIdx> idx(new syncIdx(cfg));
  if (cfg.ReadOnly) {
    if (Status st = ReadOnlyDb::Open(cfg.DbDir, &idx->read_only_); !st.ok()) return st;
    // A read-only open can succeed without a database; db_ then stays closed and IsSynced reports
    // files as not synced. The writer is not started on this path.
    if (idx->read_only_) idx->db_.AdoptReadOnly(idx->read_only_->db());
    *out = std::move(idx);
    return Status::OK();
  }
  leveldb::Options opts;
  if (cfg.DbEnv) opts.env = cfg.DbEnv;
  if (Status st = idx->db_.Open(cfg.DbDir, opts, true); !st.ok()) return st;
  idx->SyncLogChan.Start();
  *out = std::move(idx);
  return Status::OK();
}

syncIdx::~syncIdx() { Exit(); }

Status syncIdx::IsSynced(std::string_view vault, std::string_view archive, const fileEntry& fe,
                         bool* synced) {
  *synced = false;
  std::string stored;
  Status err;
  // The lookup comes before any hashing, so a file with no record is answered without reading its
  // content.
  switch (db_.Get(SyncLogKey(vault, archive), &stored, &err)) {
    case StateDb::Lookup::kFound:
      break;
    case StateDb::Lookup::kAbsent:  // damage included: repaired, the file sent again
    case StateDb::Lookup::kClosed:  // read-only, and nothing recorded yet
      return Status::OK();
    case StateDb::Lookup::kUnreadable:
      return err;
  }

  std::string etag;
  struct stat sb;
  const bool stated = lstat(fe.FilePath.c_str(), &sb) == 0;
  StampedHash walked{fe.Etag, fe.Stamp};
  if (Status st = EtagUnlessKept(fe.FilePath, stated ? FileStamp::Of(sb) : FileStamp(), &walked, &etag);
      !st.ok()) {
    return st;
  }
  // If the first lstat failed, the hash was still tried with an empty stamp; repeating the call
  // here fills sb, whose size is compared below.
  if (!stated && lstat(fe.FilePath.c_str(), &sb) != 0) return PathError("lstat", fe.FilePath, errno);

  std::vector<std::string_view> parts = SplitBar(stored);
  if (parts.size() != 3) return Status::Error("invalid sync log format");
  // The stored time is not compared, so a file that was only touched still counts as synced.
  const int64_t size = ParseSizeOrZero(parts[1]);
  *synced = parts[0] == etag && size == static_cast<int64_t>(sb.st_size);
  return Status::OK();
}

Status syncIdx::SyncLog(std::string_view vault, std::string_view archive, const fileEntry& fe) {
  if (cfg_.ReadOnly) return Status::Error("the sync index is open read-only");
  struct stat sb;
  if (lstat(fe.FilePath.c_str(), &sb) != 0) {
    Status st = PathError("lstat", fe.FilePath, errno);
    LOG_ERROR(st);
    return st;
  }
  if (S_ISLNK(sb.st_mode)) return Status::Error("symbol link file");
  std::string etag;
  StampedHash walked{fe.Etag, fe.Stamp};
  if (Status st = EtagUnlessKept(fe.FilePath, FileStamp::Of(sb), &walked, &etag); !st.ok()) {
    return st;  // logged by Etag
  }
  // The record is built from fe, so the file on disk must still match it; otherwise changed
  // content would be recorded as sent.
  if (etag != fe.Etag || static_cast<int64_t>(sb.st_size) != fe.FileSize) {
    LOG_ERROR("file change during sync");
    return Status::Error("file change during sync");
  }
  if (SyncLogChan.Stopped()) return Status::Error("sync index writer stopped");
  DbWriter::Item rec;
  rec.key = SyncLogKey(vault, archive);
  rec.value = SyncLogValue(fe);
  if (!SyncLogChan.Queue(std::move(rec))) return Status::Error("sync index closed");
  return Status::OK();
}

void syncIdx::Flush() { SyncLogChan.Flush(); }

void syncIdx::Exit() {
  // The destructor calls Exit again after an explicit call; the flag makes that second call do
  // nothing.
  if (exited_) return;
  exited_ = true;
  // The writer drains what is queued, finishes its current write, then ends;
  // only then is the database closed under it.
  if (!cfg_.ReadOnly) {
    SyncLogChan.Close();
    LOG_DEBUG("no sync log need to sync");
  }
  db_.Close();
  read_only_.reset();  // after db_ let go of the copy's handle
}

}  // namespace ostrel
