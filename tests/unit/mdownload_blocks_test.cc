// The multipart download's arithmetic and the resume-list check: block
// ranges, block counts, which statuses retry, and which stored
// marks a resumed download may trust.
#include "transfer/mdownload.h"
#include "transfer/retry.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <vector>

namespace ostrel {
namespace {

constexpr int64_t B = BLKSIZE;

TEST(MdownloadBlocks, RangesAndCounts) {
  struct Case {
    int64_t size, part, start, end, blocks;
  };
  const Case cases[] = {
      {1, 1, 0, 0, 1},
      {B - 1, 1, 0, B - 2, 1},
      {B, 1, 0, B - 1, 1},
      {B + 1, 2, B, B, 2},
      {2 * B, 2, B, 2 * B - 1, 2},           // 8388608: bytes=4194304-8388607
      {10485760, 1, 0, 4194303, 3},          // the three ranges of a 10 MiB archive
      {10485760, 2, 4194304, 8388607, 3},
      {10485760, 3, 8388608, 10485759, 3},
  };
  for (const Case& c : cases) {
    int64_t start = -1, end = -1;
    BlockByteRange(c.part, c.size, &start, &end);
    EXPECT_EQ(start, c.start) << c.size << " part " << c.part;
    EXPECT_EQ(end, c.end) << c.size << " part " << c.part;
    EXPECT_EQ(MdownloadBlockCount(c.size), c.blocks) << c.size;
  }
  EXPECT_EQ(MdownloadBlockCount(0), 0);
}

// The failure that a report's status number stands for (transfer/retry.h):
// 600 no reply, 0 and below local, else a reply of that HTTP status.
Status FailureOf(int status) {
  if (status == 600) return Status::NoReply("no reply");
  if (status <= 0) return Status::Error("local");
  return Status::Reply(status, "reply");
}

// The multipart download retries what the one retry predicate retries.
bool MdownloadRetryable(int status) { return Retryable(FailureOf(status)); }

TEST(MdownloadBlocks, RetryableStatuses) {
  for (int s : {500, 503, 599, 408, 600}) EXPECT_TRUE(MdownloadRetryable(s)) << s;
  for (int s : {0, -1, 200, 403, 404, 416, 499, 601}) EXPECT_FALSE(MdownloadRetryable(s)) << s;
  // Each kind prints as the number it stands for.
  for (int s : {-1, 200, 404, 408, 503, 600}) EXPECT_EQ(FailureStatus(FailureOf(s)), s) << s;
  // A held archive lock is retried and printed as 600; the single-request
  // upload does not retry 408.
  EXPECT_TRUE(Retryable(Status::Busy("held")));
  EXPECT_EQ(FailureStatus(Status::Busy("held")), 600);
  EXPECT_FALSE(Retryable(FailureOf(408), /*timeout_reply=*/false));
  EXPECT_TRUE(Retryable(FailureOf(503), /*timeout_reply=*/false));
}

// A size is checked before anything is sized by it: negative, more blocks
// than any download plans, more than the room (plus what a partial file
// there already holds).
TEST(MdownloadBlocks, SizesAreBoundedBeforeUse) {
  struct statvfs vfs = {};
  vfs.f_frsize = 4096;
  vfs.f_bavail = vfs.f_bfree = 100;  // 409600 bytes free, whoever runs
  struct Case {
    int64_t size;
    const struct statvfs* vfs;
    int64_t held;
    const char* error;  // nullptr: fits
  } cases[] = {
      {-1, nullptr, 0, "invalid archive size -1"},
      {0, &vfs, 0, nullptr},
      {409600, &vfs, 0, nullptr},
      {409601, &vfs, 0, "archive of 409601 bytes does not fit in /d (409600 bytes free)"},
      {409601, &vfs, 1, nullptr},
      {kMaxDownloadBlocks * BLKSIZE, nullptr, 0, nullptr},
      {kMaxDownloadBlocks * BLKSIZE + 1, nullptr, 0,
       "archive of 70368744177665 bytes has more than 16777216 blocks"},
      {int64_t{1} << 62, nullptr, 0, "archive of 4611686018427387904 bytes has more than 16777216 blocks"},
      {INT64_MAX, &vfs, 0, "archive of 9223372036854775807 bytes does not fit in /d (409600 bytes free)"},
  };
  for (const Case& c : cases) {
    Status st = CheckArchiveRoom(c.size, c.vfs, c.held, "/d");
    EXPECT_EQ(st.ok(), c.error == nullptr) << c.size << ": " << st.message();
    if (c.error != nullptr) {
      EXPECT_EQ(st.message(), c.error);
    }
  }
}

TEST(MdownloadResumeList, KeepsOnlyTrustworthyMarks) {
  const int64_t size = 10485760;  // 3 blocks
  struct Case {
    const char* what;
    std::vector<int64_t> stored;
    int64_t file_size;
    bool usable;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"all done, whole file", {0, 1, 2, 3}, size, true, {0, 1, 2, 3}},
      {"blocks 1 and 3 done", {0, 1, 0, 3}, size, true, {0, 1, 0, 3}},
      {"file cut inside block 3", {0, 1, 2, 3}, size - 1, true, {0, 1, 2, 0}},
      {"file cut inside block 1", {0, 1, 2, 3}, 100, true, {0, 0, 0, 0}},
      {"no local file", {0, 1, 2, 3}, -1, true, {0, 0, 0, 0}},
      {"wrong marks", {7, 2, 2, 9}, size, true, {0, 0, 2, 0}},
      {"archive grew", {0, 1, 2}, size, false, {}},
      {"archive shrank", {0, 1, 2, 3, 4}, size, false, {}},
      {"empty", {}, size, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> list = c.stored;
    EXPECT_EQ(SanitizeResumeList(&list, size, c.file_size), c.usable) << c.what;
    if (c.usable) {
      EXPECT_EQ(list, c.want) << c.what;
    }
  }
  std::vector<int64_t> empty_archive = {0};
  EXPECT_TRUE(SanitizeResumeList(&empty_archive, 0, 0));
}

}  // namespace
}  // namespace ostrel
