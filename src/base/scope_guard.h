// ScopeGuard: runs a release action on every way out of a scope. Used for "released on every way out" resources that are not
// objects of their own (lock files, archive locks, database handles).
#pragma once

#include <utility>

namespace ostrel {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { f_(); }

 private:
  F f_;
};

template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace ostrel
