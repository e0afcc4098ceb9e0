/*
 * Keeps planned faults in the order added and hands them to requests, beside a table that maps
 * actions to names and back. Take walks the queue under the lock and removes a fault once its
 * count runs out.
 */
#include "emulator/faults.h"

#include "emulator/request_log.h"

namespace ostrel::emu {
namespace {

struct ActionNameEntry {
  Fault::Action action;
  const char* name;
};

constexpr ActionNameEntry kActionNames[] = {
    {Fault::Action::kStatus, "status"},     {Fault::Action::kDrop, "drop"},
    {Fault::Action::kOmitEtag, "omit_etag"}, {Fault::Action::kStall, "stall"},
    {Fault::Action::kIgnoreRange, "ignore_range"}, {Fault::Action::kCorrupt, "corrupt"},
    {Fault::Action::kBadEtag, "bad_etag"}, {Fault::Action::kFlood, "flood"},
    {Fault::Action::kTruncate, "truncate"}, {Fault::Action::kTrickle, "trickle"},
};

bool Matches(const Fault& f, const RequestRecord& r) {
  if (f.kind != r.kind) return false;
  if (f.part >= 0 && r.part != f.part) return false;
  // Runs while Take holds the mutex, so the condition must not call back into the same plan: it
  // would deadlock.
  if (f.match && !f.match(r)) return false;
  return true;
}

}  // namespace

const char* ActionName(Fault::Action a) {
  for (const auto& e : kActionNames) {
    if (e.action == a) return e.name;
  }
  return "status";
}

bool ParseAction(std::string_view name, Fault::Action* a) {
  for (const auto& e : kActionNames) {
    if (name == e.name) {
      *a = e.action;
      return true;
    }
  }
  return false;
}

void FaultPlan::Add(Fault f) {
  // Take removes a fault only when counting down from above 0, so a queued count of 0 would apply
  // for ever.
  if (f.count == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(f));
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

std::optional<Fault> FaultPlan::Take(const RequestRecord& r) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!Matches(*it, r)) continue;
    // Copied first, because the erase below destroys the queued fault.
    Fault taken = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

int64_t FaultPlan::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  // Counts of 3 and -1 give 4.
  for (const auto& f : faults_) n += f.count < 0 ? 1 : f.count;
  return n;
}

}  // namespace ostrel::emu
