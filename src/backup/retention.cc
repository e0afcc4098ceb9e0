/*
 * Decides which snapshots a retention policy keeps, and parses the two texts involved: a span such
 * as 1y6m and an RFC 3339 time. ApplyRetention walks the times once, newest first, and gives each
 * snapshot the name of every rule that wants it; one with no reason is not kept. The calendar work
 * is done in UTC through Utc, Period and timegm, so the machine's time zone has no influence.
 */
#include "backup/retention.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace ostrel {

namespace {

// Rounds down, where C++ division rounds towards zero: FloorDiv(-1, 12) is -1, not 0. Times before
// 1970 and month counts below zero depend on it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct tm Utc(int64_t unix_ns) {
  const time_t t = static_cast<time_t>(FloorDiv(unix_ns, 1000000000));
  struct tm tm {};
  gmtime_r(&t, &tm);
  return tm;
}

// The period a time falls in, as one number per rule.
int64_t Period(const char* rule, int64_t unix_ns) {
  const struct tm tm = Utc(unix_ns);
  const int64_t year = tm.tm_year + 1900;
  const std::string_view r = rule;
  // 400 is more than the days of any year, so no two days share a number: 2027-01-03 is 2027 * 400
  // + 2 = 810802, and its hour 14 is 810802 * 24 + 14.
  if (r == "hourly") return ((year * 400 + tm.tm_yday) * 24) + tm.tm_hour;
  if (r == "daily") return year * 400 + tm.tm_yday;
  if (r == "monthly") return year * 12 + tm.tm_mon;
  if (r == "yearly") return year;
  // ISO 8601 week: the week's Thursday decides its year.
  char buf[16];
  // "weekly" is the rule that gets here. Sunday 2027-01-03 gives 202653, as its week's Thursday
  // was in 2026, and the Monday after it gives 202701.
  std::strftime(buf, sizeof buf, "%G%V", &tm);
  return std::stoll(buf);
}

int DaysIn(int64_t year, int month0) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : kDays[month0];
}

// Accepts digits alone, no sign or space, and leaves *out untouched on failure.
bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Status ParseRetentionSpan(std::string_view text, RetentionSpan* span) {
  const auto bad = [&] {
    return Status::Error("--keep-within \"" + std::string(text) +
                         "\": want a span such as 30d, 12h, 2w, 6m or 1y6m (units y m w d h)");
  };
  RetentionSpan out;
  const std::string_view units = "ymwdh";
  size_t next_unit = 0;  // units come largest first, each once
  size_t i = 0;
  if (text.empty()) return bad();
  while (i < text.size()) {
    int64_t n = 0;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before the multiplication, so n stays at or below 10,000,009 and cannot overflow
      // however many digits follow.
      if (n > 1000000) return bad();
      n = n * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start || i == text.size()) return bad();
    const size_t u = units.find(text[i]);
    // next_unit is one past the last unit's place in "ymwdh". In "1y6m" the m (1) is not below 1
    // and passes; in "6m1y" the y (0) is below 2 and is refused, as is a repeated unit.
    if (u == std::string_view::npos || u < next_unit) return bad();
    next_unit = u + 1;
    switch (text[i]) {
      case 'y':
        out.years = n;
        break;
      case 'm':
        out.months = n;
        break;
      case 'w':
        // Weeks and days add up in one field: "2w3d" is 17 days.
        out.days += 7 * n;
        break;
      case 'd':
        out.days += n;
        break;
      case 'h':
        out.hours = n;
        break;
    }
    ++i;
  }
  *span = out;
  return Status::OK();
}

// `times_ns` must be sorted newest first. The "last" rule counts by index, the span starts from
// the front element, and a bucket compares a period only with the one before it.
std::vector<RetentionDecision> ApplyRetention(const std::vector<int64_t>& times_ns,
                                              const RetentionPolicy& policy) {
  std::vector<RetentionDecision> out(times_ns.size());
  if (times_ns.empty()) return out;
  struct Bucket {
    const char* rule;
    int64_t left;
    bool seen = false;
    int64_t last = 0;
  };
  Bucket buckets[] = {{"hourly", policy.hourly},   {"daily", policy.daily},
                      {"weekly", policy.weekly},   {"monthly", policy.monthly},
                      {"yearly", policy.yearly}};
  // The span back from the newest snapshot, as calendar arithmetic in UTC.
  int64_t cutoff_ns = std::numeric_limits<int64_t>::max();
  if (!policy.within.empty()) {
    const int64_t newest = times_ns.front();
    struct tm tm = Utc(newest);
    // Years and months back keep the day within the month they land in
    // (a month before March 31st is February's last day), so a span never
    // reaches less far back than the calendar says.
    int64_t months = static_cast<int64_t>(tm.tm_year) * 12 + tm.tm_mon -
                     policy.within.years * 12 - policy.within.months;
    // Splits the month count back into year and month. Two months before January 2027 is 127 * 12
    // + 0 - 2 = 1522, which gives year 126 and month 10, November 2026.
    tm.tm_year = static_cast<int>(FloorDiv(months, 12));
    tm.tm_mon = static_cast<int>(months - FloorDiv(months, 12) * 12);
    tm.tm_mday = std::min(tm.tm_mday, DaysIn(tm.tm_year + 1900, tm.tm_mon));
    // The day and hour may drop to zero or below here; timegm carries them back. January 3rd less
    // 30 days is day -27, which is December 4th.
    tm.tm_mday -= static_cast<int>(policy.within.days);
    tm.tm_hour -= static_cast<int>(policy.within.hours);
    // struct tm holds whole seconds, so the newest time's fraction is set aside and added to the
    // cutoff again.
    const int64_t sub_second = newest - FloorDiv(newest, 1000000000) * 1000000000;
    cutoff_ns = static_cast<int64_t>(timegm(&tm)) * 1000000000 + sub_second;
  }
  for (size_t i = 0; i < times_ns.size(); ++i) {
    RetentionDecision& d = out[i];
    if (static_cast<int64_t>(i) < policy.last) d.reasons.push_back("last");
    for (Bucket& b : buckets) {
      if (b.left <= 0) continue;
      const int64_t p = Period(b.rule, times_ns[i]);
      // Only the first snapshot met in a period counts, which is its newest. With daily = 2 and
      // snapshots on January 3rd at 14:00 and 09:00 and on January 2nd, the first and third are
      // kept and the bucket is used up.
      if (b.seen && p == b.last) continue;
      b.seen = true;
      b.last = p;
      --b.left;
      d.reasons.push_back(b.rule);
    }
    // The comparison is strict: a snapshot exactly one span older than the newest is not kept by
    // this rule.
    if (!policy.within.empty() && times_ns[i] > cutoff_ns) d.reasons.push_back("within");
    d.keep = !d.reasons.empty();
  }
  return out;
}

Status ParseRfc3339(std::string_view s, int64_t* unix_ns) {
  const auto bad = [&] {
    return Status::Error("\"" + std::string(s) +
                         "\" is not an RFC 3339 time such as 2027-01-03T14:32:07Z");
  };
  struct tm tm {};
  int y, mo, d, h, mi, se;
  // The length test stands before the first s[...], so every fixed position below exists; 20 is
  // the 19 characters up to the seconds plus at least a "Z".
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100000000;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit is worth 100,000,000 ns, so ".25" gives 250,000,000. After nine digits the
      // scale is 0 and further ones are read but add nothing.
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59) return bad();
    // Seconds ahead of UTC, subtracted at the end: 14:32:07+02:00 has the offset 7200 and becomes
    // 12:32:07Z.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  const time_t t = timegm(&tm);
  // A day the month does not have comes back normalised into the next.
  struct tm check {};
  const time_t t_check = t;
  gmtime_r(&t_check, &check);
  if (check.tm_mday != d && se != 60) return bad();
  *unix_ns = (static_cast<int64_t>(t) - offset) * 1000000000 + frac;
  return Status::OK();
}

}  // namespace ostrel
