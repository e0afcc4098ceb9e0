/*
 * Keeps the emulator's request records and lets other threads query or wait on them. Begin adds a
 * record and returns its seq, which the caller passes to Update as the exchange goes on. One mutex
 * guards the records, and each change wakes the waiters in WaitUntil.
 */
#include "emulator/request_log.h"

#include <strings.h>

#include "emulator/query.h"

namespace ostrel::emu {

std::string RequestRecord::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first because a string_view need not end in a zero byte.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

bool RequestRecord::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

std::string RequestRecord::Query(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  QueryValues values;
  // One bad escape anywhere in the query gives "" for every name.
  if (!ParseQuery(std::string_view(target).substr(q + 1), &values)) return "";
  auto it = values.find(std::string(name));
  return it == values.end() ? "" : it->second;
}

int64_t RequestLog::Begin(RequestRecord r) {
  std::lock_guard<std::mutex> lock(mu_);
  r.seq = next_seq_++;
  int64_t seq = r.seq;
  records_.push_back(std::move(r));
  // One record came in, so dropping one keeps the limit: with a limit of 3, adding seq 4 leaves 2
  // to 4.
  if (max_records_ > 0 && records_.size() > max_records_) records_.pop_front();
  changed_.notify_all();
  return seq;
}

void RequestLog::Update(int64_t seq, const std::function<void(RequestRecord&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  // Records are in seq order with no gaps, so the position is a subtraction.
  if (records_.empty() || seq < records_.front().seq) return;
  size_t i = static_cast<size_t>(seq - records_.front().seq);
  if (i >= records_.size()) return;
  // Runs under the lock, so `change` must not call back into the log, nor alter seq. With 5 at the
  // front, seq 7 is at index 2.
  change(records_[i]);
  changed_.notify_all();
}

std::vector<RequestRecord> RequestLog::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {records_.begin(), records_.end()};
}

std::vector<RequestRecord> RequestLog::OfKind(Kind k) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RequestRecord> out;
  for (const auto& r : records_) {
    if (r.kind == k) out.push_back(r);
  }
  return out;
}

int64_t RequestLog::Count(const std::function<bool(const RequestRecord&)>& pred) const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  for (const auto& r : records_) n += pred(r) ? 1 : 0;
  return n;
}

int64_t RequestLog::CountFinished(Kind k, int status) const {
  return Count([&](const RequestRecord& r) { return r.kind == k && r.finished && r.status == status; });
}

bool RequestLog::WaitUntil(const std::function<bool(const RequestRecord&)>& pred, int64_t n,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Recounts all kept records at each wake-up, so records dropped meanwhile no longer count.
  // `pred` runs under the lock.
  return changed_.wait_for(lock, timeout, [&] {
    int64_t c = 0;
    for (const auto& r : records_) c += pred(r) ? 1 : 0;
    return c >= n;
  });
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // next_seq_ is kept, so a late Update for a forgotten record cannot hit a newer one.
  records_.clear();
  changed_.notify_all();
}

}  // namespace ostrel::emu
