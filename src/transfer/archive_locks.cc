#include "transfer/archive_locks.h"

#include "state/lockfile.h"

namespace ostrel {

Status ArchiveLocks::Lock(const std::string& vault, const std::string& archive) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Status::Error("interrupted");
  Status st = TryToLockArchive(vault, archive);
  if (st.ok()) held_.emplace(vault, archive);
  return st;
}

void ArchiveLocks::Unlock(const std::string& vault, const std::string& archive) {
  std::lock_guard<std::mutex> l(mu_);
  if (held_.erase({vault, archive}) > 0) UnLockArchive(vault, archive);
}

void ArchiveLocks::ReleaseAll() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  for (const auto& [vault, archive] : held_) UnLockArchive(vault, archive);
  held_.clear();
}

Status ArchiveLockGuard::Lock() {
  Status st = set_ ? set_->Lock(vault_, archive_) : TryToLockArchive(vault_, archive_);
  held_ = st.ok();
  return st;
}

ArchiveLockGuard::~ArchiveLockGuard() {
  if (!held_) return;
  if (set_) {
    set_->Unlock(vault_, archive_);
  } else {
    UnLockArchive(vault_, archive_);
  }
}

Status DirLockGuard::Lock() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Status::Error("interrupted");
  Status st = TryToLock(lp_);
  held_ = st.ok();
  return st;
}

void DirLockGuard::Release() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  if (held_) Unlock(lp_);
  held_ = false;
}

}  // namespace ostrel
