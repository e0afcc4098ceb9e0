// Retention rules, the spans and times they read, and the lock names a prune
// and a backup tell each other by.
#include "backup/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/repo_lock.h"

namespace ostrel {
namespace {

// Returns nanoseconds since 1970 in UTC. It uses EXPECT_TRUE because the ASSERT macros return
// without a value and cannot stand in a function that returns one, so after a failed parse the
// test goes on.
int64_t T(const char* rfc3339) {
  int64_t ns = 0;
  EXPECT_TRUE(ParseRfc3339(rfc3339, &ns).ok()) << rfc3339;
  return ns;
}

// Reduces each decision to its keep flag, in the order ApplyRetention returns them, so a whole
// result compares with one list of booleans.
std::vector<bool> Kept(const std::vector<int64_t>& times, const RetentionPolicy& p) {
  std::vector<bool> out;
  for (const RetentionDecision& d : ApplyRetention(times, p)) out.push_back(d.keep);
  return out;
}

TEST(RetentionTest, TimesParseWithFractionsAndOffsetsAndBadOnesAreRefused) {
  // An offset is subtracted to reach UTC: 01:00 at +01:00 and 23:00 the day before at -01:00 are
  // both zero. Times before 1970 are negative.
  EXPECT_EQ(T("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(T("1970-01-01T00:00:01.5Z"), 1500000000);
  EXPECT_EQ(T("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(T("1969-12-31T23:00:00-01:00"), 0);
  EXPECT_EQ(T("1969-12-31T23:59:59Z"), -1000000000);
  // A zone is required and its offset needs a colon. A fraction needs digits after the point, and
  // days, months and hours must exist, so February 30th and hour 24 are refused, not rolled over.
  for (const char* bad : {"", "2027-01-03", "2027-01-03 14:32:07Z", "2027-01-03T14:32:07",
                          "2027-02-30T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-03T14:32:07.Z",
                          "2027-01-03T14:32:07+0100", "2027-01-03T24:00:00Z"}) {
    int64_t ns = 0;
    EXPECT_FALSE(ParseRfc3339(bad, &ns).ok()) << bad;
  }
}

TEST(RetentionTest, SpansTakeUnitsLargestFirst) {
  struct Case {
    const char* text;
    int64_t y, m, d, h;
  };
  // Weeks have no field of their own and are added to the days: 1w2d3h gives 7 + 2 = 9 days and 3
  // hours. The letter m means months.
  for (const Case& c : {Case{"30d", 0, 0, 30, 0}, Case{"12h", 0, 0, 0, 12}, Case{"2w", 0, 0, 14, 0},
                        Case{"1y6m", 1, 6, 0, 0}, Case{"1w2d3h", 0, 0, 9, 3}}) {
    RetentionSpan s;
    ASSERT_TRUE(ParseRetentionSpan(c.text, &s).ok()) << c.text;
    EXPECT_EQ(s.years, c.y) << c.text;
    EXPECT_EQ(s.months, c.m) << c.text;
    EXPECT_EQ(s.days, c.d) << c.text;
    EXPECT_EQ(s.hours, c.h) << c.text;
  }
  // A unit may appear once and only after larger ones, which rules out 1d1d and 6m1y. A number
  // without a unit, a unit without a number and a count too large are refused too.
  for (const char* bad : {"", "30", "d", "6m1y", "1d1d", "1x", "-1d", "1.5d", "99999999999d"}) {
    RetentionSpan s;
    EXPECT_FALSE(ParseRetentionSpan(bad, &s).ok()) << bad;
  }
}

TEST(RetentionTest, PeriodsCountOnlyWhenASnapshotFallsInThem) {
  // Newest first: two on one day, a gap of days, one on the year's last day.
  const std::vector<int64_t> t = {T("2027-01-10T12:00:00Z"), T("2027-01-10T08:00:00Z"),
                                  T("2027-01-03T23:59:59Z"), T("2026-12-31T00:00:00Z")};
  RetentionPolicy daily;
  daily.daily = 3;
  // The second snapshot shares a day with the newer first one and is dropped. The empty days
  // between use up none of the three, so the count reaches back to December 31st.
  EXPECT_EQ(Kept(t, daily), (std::vector<bool>{true, false, true, true}));
  // 2027-01-03 is a Sunday: ISO week 2026-W53, with 2026-12-31.
  RetentionPolicy weekly;
  weekly.weekly = 5;
  EXPECT_EQ(Kept(t, weekly), (std::vector<bool>{true, false, true, false}));
  RetentionPolicy yearly;
  yearly.yearly = 1;
  EXPECT_EQ(Kept(t, yearly), (std::vector<bool>{true, false, false, false}));
  // Within: strictly newer than the newest less the span.
  RetentionPolicy within;
  within.within.hours = 4;
  // Four hours before 12:00 is exactly 08:00, and a snapshot on the boundary is not kept. With
  // five hours the boundary moves to 07:00 and it is.
  EXPECT_EQ(Kept(t, within), (std::vector<bool>{true, false, false, false}));
  within.within.hours = 5;
  EXPECT_EQ(Kept(t, within), (std::vector<bool>{true, true, false, false}));
  // Months back from March 31st land on a valid day.
  RetentionPolicy month;
  month.within.months = 1;
  // The boundary is February 28th at 00:00: the snapshot an hour later stays, the one exactly on
  // it goes.
  EXPECT_EQ(Kept({T("2027-03-31T00:00:00Z"), T("2027-03-01T00:00:00Z"), T("2027-02-28T01:00:00Z"),
                  T("2027-02-28T00:00:00Z")},
                 month),
            (std::vector<bool>{true, true, true, false}));
  // Reasons name every rule that keeps a snapshot.
  RetentionPolicy both;
  both.last = 1;
  both.daily = 1;
  EXPECT_EQ(ApplyRetention(t, both)[0].reasons, (std::vector<std::string>{"last", "daily"}));
  EXPECT_TRUE(RetentionPolicy().empty());
}

TEST(RepoLockTest, IdsRoundTripAndOthersAreUnknown) {
  const std::string id = RepoLockId("2027-01-03T14-32-07Z-3f9a1c2e", LockKind::kPrune, 4242,
                                    "web 1.example/x");
  // The space and the slash in the host become underscores while its dot stays, so parsing returns
  // the altered host, and dots after the process number belong to it.
  EXPECT_EQ(id, "2027-01-03T14-32-07Z-3f9a1c2e.prune.4242.web_1.example_x");
  RepoLockName n;
  ASSERT_TRUE(ParseRepoLockId(id, &n));
  EXPECT_EQ(n.kind, LockKind::kPrune);
  EXPECT_EQ(n.pid, 4242);
  EXPECT_EQ(n.host, "web_1.example_x");
  // Each bad id breaks one part: the leading stamp, the kind, the process number, or a host left
  // empty.
  for (const char* bad : {"", "x.backup.1.h", "2027-01-03T14-32-07Z-3f9a1c2e.other.1.h",
                          "2027-01-03T14-32-07Z-3f9a1c2e.backup.x.h",
                          "2027-01-03T14-32-07Z-3f9a1c2e.backup.1."}) {
    EXPECT_FALSE(ParseRepoLockId(bad, &n)) << bad;
  }
  // A lock aged exactly kLockStaleSeconds still counts as live; one second more makes it stale.
  EXPECT_FALSE(LockIsStale(1000, 1000 + kLockStaleSeconds));
  EXPECT_TRUE(LockIsStale(1000, 1001 + kLockStaleSeconds));
}

}  // namespace
}  // namespace ostrel
