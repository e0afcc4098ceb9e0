#include "state/syncidx.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/syserror.h"
#include "local/etag.h"
#include "local/walk.h"
#include "log/logext.h"
#include "state/db_recovery.h"
#include "state/readonly_db.h"

namespace ostrel {

std::string SyncLogKey(std::string_view vault, std::string_view archive) {
  std::string k;
  k.reserve(vault.size() + archive.size());
  k.append(vault).append(archive);
  return k;
}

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
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return 0;
  std::string text(neg ? "-" : "");
  text.append(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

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

syncIdx::syncIdx(const syncConfig& cfg) : cfg_(cfg) {}

Status syncIdx::newSyncIdx(const syncConfig& cfg, std::unique_ptr<syncIdx>* out) {
  std::unique_ptr<syncIdx> idx(new syncIdx(cfg));
  if (cfg.ReadOnly) {
    if (Status st = ReadOnlyDb::Open(cfg.DbDir, &idx->read_only_); !st.ok()) return st;
    if (idx->read_only_) {
      idx->WriteDb = idx->read_only_->db();
      idx->ReadDb = idx->WriteDb->GetSnapshot();
    }
    idx->walker_ = std::thread([p = idx.get()] { p->GenerateNextFileChan(); });
    *out = std::move(idx);
    return Status::OK();
  }
  leveldb::Options opts;
  if (cfg.DbEnv) opts.env = cfg.DbEnv;
  if (Status st = OpenStateDb(cfg.DbDir, opts, "sync index",
                              "its files are checked and sent again", &idx->WriteDb);
      !st.ok()) {
    return st;
  }
  idx->ReadDb = idx->WriteDb->GetSnapshot();
  if (idx->ReadDb == nullptr) return Status::Error("open snapshot failed");
  idx->walker_ = std::thread([p = idx.get()] { p->GenerateNextFileChan(); });
  idx->writer_ = std::thread([p = idx.get()] { p->SyncLogToDB(); });
  *out = std::move(idx);
  return Status::OK();
}

syncIdx::~syncIdx() { Exit(); }

void syncIdx::GenerateNextFileChan() {
  WalkResult res = WalkFiles(cfg_.Dir, cfg_.Followsym, [this](const WalkEntry& e) {
    fileEntry fe;
    fe.FilePath = e.path;
    StampedHash kept;
    if (Status st = Etag(e.path, &fe.Etag, &kept); !st.ok()) {
      // Etag has logged the system's text; say which entry the walk skips.
      LOG_ERRORF("walk %s failed: %s", e.path, st.message());
      walk_failures_.fetch_add(1);
      return true;
    }
    fe.FileSize = static_cast<int64_t>(e.st.st_size);
    fe.ModifyTime = static_cast<int64_t>(e.st.st_mtim.tv_sec);
    fe.Stamp = kept.stamp;
    fe.Id = WalkedId::Of(e.st, cfg_.Followsym);
    // False only when Exit closed the queue: nobody takes entries any more.
    return NextFileChan.Send(std::move(fe));
  });
  walk_failures_.fetch_add(res.errors);
  // The failure count is final before the consumer can see the end.
  NextFileChan.Close();
}

bool syncIdx::GetNextSyncFile(fileEntry* fe) {
  std::optional<fileEntry> got = NextFileChan.Recv();
  if (!got) return false;
  *fe = std::move(*got);
  return true;
}

Status syncIdx::IsSynced(std::string_view vault, std::string_view archive, const fileEntry& fe,
                         bool* synced) {
  *synced = false;
  if (WriteDb == nullptr) return Status::OK();  // read-only, and nothing recorded yet
  leveldb::ReadOptions ro;
  ro.snapshot = ReadDb;
  std::string stored;
  leveldb::Status s = WriteDb->Get(ro, SyncLogKey(vault, archive), &stored);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return Status::Error(s.ToString());

  std::string etag;
  struct stat sb;
  const bool stated = lstat(fe.FilePath.c_str(), &sb) == 0;
  if (stated && FileStamp::Of(sb) == fe.Stamp) {
    etag = fe.Etag;  // unchanged since the walk hashed it
  } else {
    if (Status st = Etag(fe.FilePath, &etag); !st.ok()) return st;
    if (!stated && lstat(fe.FilePath.c_str(), &sb) != 0) {
      return PathError("lstat", fe.FilePath, errno);
    }
  }

  std::vector<std::string_view> parts = SplitBar(stored);
  if (parts.size() != 3) return Status::Error("invalid sync log format");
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
  std::string etag = fe.Etag;  // while the stamp is the walk's, the content is
  if (FileStamp::Of(sb) != fe.Stamp) {
    if (Status st = Etag(fe.FilePath, &etag); !st.ok()) return st;  // logged by Etag
  }
  if (etag != fe.Etag || static_cast<int64_t>(sb.st_size) != fe.FileSize) {
    LOG_ERROR("file change during sync");
    return Status::Error("file change during sync");
  }
  if (writer_failed_.load()) return Status::Error("sync index writer stopped");
  pending_.Add();
  if (!SyncLogChan.Send(syncLog{SyncLogKey(vault, archive), SyncLogValue(fe)})) {
    pending_.Done();
    return Status::Error("sync index closed");
  }
  return Status::OK();
}

void syncIdx::SyncLogToDB() {
  std::vector<syncLog> batch;
  while (std::optional<syncLog> rec = SyncLogChan.Recv()) {
    // What else is queued by now goes with it, as one database write.
    batch.push_back(std::move(*rec));
    while (batch.size() < kMaxBatch) {
      std::optional<syncLog> more = SyncLogChan.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    WriteBatch(batch);
    pending_.Done(static_cast<int64_t>(batch.size()));
    batch.clear();
  }
  LOG_DEBUG("no sync log need to sync");
}

void syncIdx::WriteBatch(const std::vector<syncLog>& batch) {
  if (writer_failed_.load()) return;  // drained, not written: see header
  leveldb::WriteBatch b;
  for (const syncLog& rec : batch) b.Put(rec.K, rec.V);
  if (WriteDb->Write(leveldb::WriteOptions(), &b).ok()) {
    for (const syncLog& rec : batch) LOG_DEBUGF("sync log [%s] to leveldb", rec.K);
    return;
  }
  // One by one, so that the record that fails is the one reported.
  for (const syncLog& rec : batch) {
    leveldb::Status s = WriteDb->Put(leveldb::WriteOptions(), rec.K, rec.V);
    if (s.ok()) {
      LOG_DEBUGF("sync log [%s] to leveldb", rec.K);
    } else {
      LOG_ERRORF("sync log [%s] to leveldb: %s", rec.K, s.ToString());
      writer_failed_.store(true);
      return;
    }
  }
}

void syncIdx::Flush() { pending_.Wait(); }

void syncIdx::Exit() {
  if (exited_) return;
  exited_ = true;
  // A walker still running (the consumer stopped early) finds the queue
  // closed at its next hand-over and ends.
  NextFileChan.Close();
  if (walker_.joinable()) walker_.join();
  // The writer drains what is queued, finishes its current write, then ends;
  // only then is the database closed under it.
  SyncLogChan.Close();
  if (writer_.joinable()) writer_.join();
  if (WriteDb) {
    if (ReadDb) WriteDb->ReleaseSnapshot(ReadDb);
    ReadDb = nullptr;
    if (!read_only_) delete WriteDb;  // else the copy's, closed with it
    WriteDb = nullptr;
  }
  read_only_.reset();
}

}  // namespace ostrel
