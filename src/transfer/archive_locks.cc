/*
 * Holds lock files so that another thread can drop them at any moment: ArchiveLocks and
 * DirLockGuard each keep a closed flag beside their locks under one mutex, and once it is set,
 * Lock fails before trying the file.
 */
#include "transfer/archive_locks.h"

#include "log/logext.h"

namespace ostrel {

Status ArchiveLocks::Lock(const std::string& vault, const std::string& archive) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Status::Error("interrupted");
  HeldLock lock;
  Status st = TryToLockArchive(vault, archive, &lock);
  if (st.ok()) held_.insert_or_assign({vault, archive}, std::move(lock));
  return st;
}

void ArchiveLocks::Unlock(const std::string& vault, const std::string& archive) {
  std::lock_guard<std::mutex> l(mu_);
  held_.erase({vault, archive});  // the HeldLock releases itself
}

void ArchiveLocks::ReleaseAll() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  held_.clear();
}

Status ArchiveLockGuard::Lock() {
  Status st = set_ ? set_->Lock(vault_, archive_) : TryToLockArchive(vault_, archive_, &own_);
  held_ = st.ok();
  return st;
}

ArchiveLockGuard::~ArchiveLockGuard() {
  // A guard whose Lock failed must not get here: Unlock goes by vault and archive alone, so it
  // would release the lock another guard holds through the same set.
  if (held_ && set_) set_->Unlock(vault_, archive_);
  // own_ releases itself.
}

Status DirLockGuard::Lock() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Status::Error("interrupted");
  return TryToLock(lp_, &lock_);
}

void DirLockGuard::Release() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  lock_.Release();
}

void LogLockFailure(const Status& st, const char* busy_message) {
  if (st.IsBusy()) {
    LOG_ERROR(busy_message);
  } else {
    LOG_ERRORF("cannot take the lock: %s", st.message());
  }
}

Status LockFailure(const Status& st, const char* busy_message) {
  LogLockFailure(st, busy_message);
  // The cause in st reaches the log only; the caller gets just this text.
  return Status::Error("lock error");
}

}  // namespace ostrel
