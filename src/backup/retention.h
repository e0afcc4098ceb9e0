// Retention of snapshots: which snapshots of one group (one host and one
// set of source paths) a policy keeps.
//
// The group's snapshots are walked newest first. `last N` keeps the N
// newest. `hourly N` keeps the newest snapshot of each of the last N hours
// that have one, and so on for days, ISO weeks (Monday to Sunday), months
// and years; a period is counted only when a snapshot falls in it, so N
// daily snapshots reach back as far as it takes to find N days with one.
// `within` keeps every snapshot newer than the group's newest snapshot less
// the span (a month back from March 31st is February's last day). A
// snapshot kept by any rule is kept. Periods are reckoned in
// UTC, so every machine and time zone reads a repository alike.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace ostrel {

// A calendar span: "30d", "12h", "2w", "6m", "1y6m" (units h d w m y, each
// at most once, larger units first; a week is 7 days).
struct RetentionSpan {
  int64_t years = 0, months = 0, days = 0, hours = 0;
  bool empty() const { return years == 0 && months == 0 && days == 0 && hours == 0; }
};
// The error names the text and the form expected.
Status ParseRetentionSpan(std::string_view text, RetentionSpan* span);

struct RetentionPolicy {
  int64_t last = 0, hourly = 0, daily = 0, weekly = 0, monthly = 0, yearly = 0;
  RetentionSpan within;
  // No rule at all: nothing may be forgotten.
  bool empty() const {
    return last == 0 && hourly == 0 && daily == 0 && weekly == 0 && monthly == 0 && yearly == 0 &&
           within.empty();
  }
};

struct RetentionDecision {
  bool keep = false;
  // The rules that keep it: "last", "hourly", "daily", "weekly", "monthly",
  // "yearly", "within".
  std::vector<std::string> reasons;
};

// The decisions for the snapshots of one group taken at `times_ns` (Unix
// nanoseconds), which must be ordered newest first; one decision each, in
// the same order.
std::vector<RetentionDecision> ApplyRetention(const std::vector<int64_t>& times_ns,
                                              const RetentionPolicy& policy);

// Parses an RFC 3339 time ("2027-01-03T14:32:07Z", with fractions of a second
// and a "+hh:mm" or "-hh:mm" offset allowed) into Unix nanoseconds.
Status ParseRfc3339(std::string_view text, int64_t* unix_ns);

}  // namespace ostrel
