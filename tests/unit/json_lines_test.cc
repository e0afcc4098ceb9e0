// JSON Lines for scripts: one object per line, names exactly as given, and
// text that is not UTF-8 written instead of failing.
#include "base/json_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ostrel {
namespace {

// Passes the object through a real pipe. The write end is closed before reading, otherwise the
// final read would block instead of returning 0. Nothing reads while Write runs, so a line larger
// than the pipe's buffer would hang here.
std::string WriteAndRead(const nlohmann::ordered_json& j) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  JsonLines out(fds[1]);
  EXPECT_TRUE(out.Write(j).ok());
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return got;
}

TEST(JsonLinesTest, OneLinePerObjectWithJsonEscapes) {
  const std::string name = "q\"uote\nnew\\line\x01 \xc3\xa9\xe2\x9c\x93";
  nlohmann::ordered_json j;
  j["key"] = name;
  j["size"] = 5;
  const std::string line = WriteAndRead(j);
  EXPECT_EQ(line, "{\"key\":\"q\\\"uote\\nnew\\\\line\\u0001 \xc3\xa9\xe2\x9c\x93\",\"size\":5}\n");
  EXPECT_EQ(nlohmann::json::parse(line)["key"], name);
}

TEST(JsonLinesTest, TextThatIsNotUtf8GetsReplacementCharacters) {
  nlohmann::ordered_json j;
  // Each invalid byte gets its own U+FFFD (ef bf bd), so two bad bytes give two.
  j["path"] = std::string("bad\xff\xfe-name");
  EXPECT_EQ(WriteAndRead(j), "{\"path\":\"bad\xef\xbf\xbd\xef\xbf\xbd-name\"}\n");
}

TEST(JsonLinesTest, Rfc3339) {
  EXPECT_EQ(Rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Rfc3339(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(Rfc3339(-1), "1969-12-31T23:59:59Z");
  // The last second of year 9999; one second more would need a five-digit year and yields an empty
  // string.
  EXPECT_EQ(Rfc3339(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Rfc3339(253402300800), "");
  EXPECT_EQ(Rfc3339(INT64_MIN), "");
}

}  // namespace
}  // namespace ostrel
