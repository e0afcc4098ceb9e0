// The run record: label escaping, counting into the active record only,
// and one write per run.
#include "local/run_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostrel {
namespace {

TEST(RunRecord, LabelValuesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"}, {"a\"b", "a\\\"b"}, {"c:\\d", "c:\\\\d"}, {"two\nlines", "two\\nlines"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MetricLabelValue(in), want) << in;
  RunRecord r("/nonexistent/m.prom", "Sync", "v\"1");
  EXPECT_NE(r.Text(true, 1.5, 2).find("ostrelmgr_last_run_success{command=\"Sync\",vault=\"v\\\"1\"} 1\n"),
            std::string::npos)
      << r.Text(true, 1.5, 2);
}

TEST(RunRecord, CountsGoToTheActiveRecordAndTheFileIsWrittenOnce) {
  char tmpl[] = "/tmp/run_record_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/m.prom";
  RunRecord r(path, "MputArchive", "v");
  RunRecord::Note(RunRecord::Files::kSent, 1, 100);  // none active: nothing counted
  RunRecord::SetActive(&r);
  RunRecord::Note(RunRecord::Files::kSent, 2, 300);
  RunRecord::Note(RunRecord::Files::kFailed, 1, 50);  // bytes count for sent files only
  RunRecord::SetActive(nullptr);
  EXPECT_EQ(r.count(RunRecord::Files::kSent), 2);
  EXPECT_EQ(r.count(RunRecord::Files::kFailed), 1);
  EXPECT_EQ(r.bytes_sent(), 300);

  ASSERT_TRUE(r.Finish(false).ok());
  r.Add(RunRecord::Files::kSent, 5, 5);
  ASSERT_TRUE(r.Finish(true).ok());  // the first end stands (an interrupt, then main's end)
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("ostrelmgr_last_run_success{command=\"MputArchive\",vault=\"v\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.str().find("ostrelmgr_bytes_sent{command=\"MputArchive\",vault=\"v\"} 300\n"),
            std::string::npos);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);  // the collector runs as another user

  // A directory that is not there: the error names it.
  RunRecord missing(dir + "/no/m.prom", "Sync", "v");
  Status st = missing.Finish(true);
  EXPECT_NE(st.message().find(dir + "/no"), std::string::npos) << st.message();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace ostrel
