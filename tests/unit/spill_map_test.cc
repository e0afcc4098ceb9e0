#include "state/spill_map.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tree/naming.h"
#include "tree/vault_listing.h"

namespace ostrel {
namespace {

// A HOME of its own (the scratch databases go below it), and
// OSTREL_MEMORY_ENTRIES as a test sets it; both restored at the end.
class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = getenv("HOME")) old_home_ = h;
    char tmpl[] = "/tmp/spill_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OSTREL_MEMORY_ENTRIES");
    setenv("HOME", old_home_.c_str(), 1);
    (void)system(("rm -rf '" + home_ + "'").c_str());
  }
  // Entries of ~/.ostrel/tmp (the scratch databases left there).
  int Scratch() const {
    DIR* d = opendir((home_ + "/.ostrel/tmp").c_str());
    if (d == nullptr) return 0;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
  std::string home_, old_home_;
};

// The same operations on a map that stays in memory and on one that moves to
// disk after three entries give the same answers as a std::map, in the same
// byte order ("a-c" before "a/b", high bytes last), and the scratch
// database is gone with the map.
TEST_F(SpillTest, SameAnswersInMemoryAndOnDisk) {
  for (const int64_t bound : {1000, 3}) {
    SCOPED_TRACE(bound);
    {
      SpillMap m(bound);
      std::map<std::string, std::string> want;
      std::mt19937 rng(5);
      const std::vector<std::string> fixed = {"", "a/b", "a-c", "a", "\xff\x01", std::string("z\0y", 3)};
      for (int i = 0; i < 300; ++i) {
        const std::string k = i < static_cast<int>(fixed.size()) ? fixed[i]
                                                                   : "k" + std::to_string(rng() % 120);
        const std::string v = "v" + std::to_string(i);
        if (i % 3 == 0) {
          m.Put(k, v);
          want[k] = v;
        } else {
          std::string held;
          const bool fresh = want.emplace(k, v).second;
          ASSERT_EQ(m.Insert(k, v, &held), fresh) << k;
          if (!fresh) {
            EXPECT_EQ(held, want[k]);
          }
        }
      }
      EXPECT_EQ(m.spilled(), bound == 3);
      EXPECT_EQ(m.size(), static_cast<int64_t>(want.size()));
      for (const auto& [k, v] : want) {
        std::string got;
        ASSERT_TRUE(m.Get(k, &got)) << k;
        EXPECT_EQ(got, v);
      }
      EXPECT_FALSE(m.Get("absent", nullptr));
      std::vector<std::pair<std::string, std::string>> seen;
      m.ForEach([&](std::string_view k, std::string_view v) {
        seen.emplace_back(k, v);
        return true;
      });
      EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>(want.begin(), want.end())));
      // Seek, a step at a time, walks the same entries.
      std::vector<std::pair<std::string, std::string>> stepped;
      std::string from, k, v;
      while (m.Seek(from, &k, &v)) {
        stepped.emplace_back(k, v);
        from = k + '\0';
      }
      EXPECT_EQ(stepped, seen);
      ASSERT_TRUE(m.Seek("a.", &k, &v));
      EXPECT_EQ(k, "a/b");
      int calls = 0;
      m.ForEach([&](std::string_view, std::string_view) { return ++calls < 2; });
      EXPECT_EQ(calls, 2);  // stops when told
      EXPECT_EQ(Scratch(), bound == 3 ? 1 : 0);
    }
    EXPECT_EQ(Scratch(), 0);
  }
}

// Readers on many threads while one thread goes on writing past the bound.
TEST_F(SpillTest, ReadersBesideAWriter) {
  SpillMap m(50);
  for (int i = 0; i < 40; ++i) m.Put("k" + std::to_string(i), "v");
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&m] {
      for (int r = 0; r < 200; ++r) {
        std::string v;
        EXPECT_TRUE(m.Get("k" + std::to_string(r % 40), &v));
        EXPECT_EQ(v, "v");
      }
    });
  }
  for (int i = 40; i < 400; ++i) m.Put("k" + std::to_string(i), "v");
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(m.spilled());
  EXPECT_EQ(m.size(), 400);
}

// A state directory that cannot be made leaves the entries in memory: every
// answer is still right.
TEST_F(SpillTest, NoScratchDatabaseKeepsEntriesInMemory) {
  ASSERT_EQ(system(("touch '" + home_ + "/.ostrel'").c_str()), 0);  // a file, not a directory
  SpillMap m(2);
  for (int i = 0; i < 10; ++i) m.Put("k" + std::to_string(i), std::to_string(i));
  EXPECT_FALSE(m.spilled());
  std::string v;
  ASSERT_TRUE(m.Get("k7", &v));
  EXPECT_EQ(v, "7");
  EXPECT_EQ(m.size(), 10);
}

// What a killed run left behind goes when the next map spills; what a live
// process may own stays.
TEST_F(SpillTest, SpillSweepsTheDatabasesOfDeadRuns) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string top = home_ + "/.ostrel/tmp";
  ASSERT_EQ(system(("mkdir -p -m 700 '" + home_ + "/.ostrel' '" + top + "'").c_str()), 0);
  const std::string dead = top + "/spill-" + std::to_string(child) + "-AbC123";
  const std::string live = top + "/spill-1-AbC123";  // init's
  const std::string other = top + "/notes";
  for (const std::string& d : {dead, live, other}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
  ASSERT_EQ(system(("touch '" + dead + "/000005.ldb'").c_str()), 0);
  {
    SpillMap m(1);
    m.Put("a", "1");
    m.Put("b", "2");
    ASSERT_TRUE(m.spilled());
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other));
  }
  EXPECT_EQ(Scratch(), 2);  // live and other: the map's own is gone
}

TEST_F(SpillTest, MemoryEntriesFromTheEnvironment) {
  const struct {
    const char* value;
    int64_t want;
  } cases[] = {{nullptr, 50000}, {"", 50000},   {"7", 7},       {"100000000", 100000000},
               {"0", 50000},     {"-3", 50000}, {"12x", 50000}, {"100000001", 50000}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("OSTREL_MEMORY_ENTRIES");
    } else {
      setenv("OSTREL_MEMORY_ENTRIES", c.value, 1);
    }
    EXPECT_EQ(MemoryEntries(), c.want) << (c.value ? c.value : "(unset)");
  }
}

// A listing past the bound: found, compared, claimed and its unclaimed names
// in byte order as in memory; a marker seen twice is still refused.
TEST_F(SpillTest, VaultListingOnDisk) {
  setenv("OSTREL_MEMORY_ENTRIES", "2", 1);
  auto archive = [](const std::string& name, int64_t size) {
    ArchiveInfo a;
    a.ArchiveName = name;
    a.Hash = "h" + name;
    a.Size = size;
    return a;
  };
  const std::vector<ArchiveInfo> first = {archive("p/a/b", 3), archive("p/a-c", 3),
                                          archive("p/x", 3)};
  const std::vector<ArchiveInfo> second = {archive("p/d", 9), archive("q/out", 9)};
  int calls = 0;
  auto fetch = [&](const std::string& marker, GetArchiveListRetMessage* page) {
    ++calls;
    page->DataSet = marker.empty() ? first : second;
    page->NextMarker = marker.empty() ? std::string(5000, 'm') : "";
    return Status::OK();
  };
  VaultListing l;
  ASSERT_TRUE(VaultListing::LoadPages("p/", fetch, &l).ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(l.size(), 4);
  ASSERT_NE(l.Find("p/d"), nullptr);
  EXPECT_EQ(l.Find("p/d")->size, 9);
  EXPECT_EQ(l.Find("q/out"), nullptr);
  EXPECT_TRUE(l.UpToDate("p/x", "hp/x"));
  EXPECT_FALSE(l.UpToDate("p/x", "other"));
  l.Claim("p/x");
  l.Claim("p/missing");
  EXPECT_TRUE(l.Find("p/x")->claimed);
  EXPECT_EQ(l.Unclaimed(), (std::vector<std::string>{"p/a-c", "p/a/b", "p/d"}));
  EXPECT_EQ(Scratch(), 1);

  auto again = [&](const std::string&, GetArchiveListRetMessage* page) {
    page->DataSet = first;
    page->NextMarker = std::string(5000, 'm');
    return Status::OK();
  };
  VaultListing loop;
  EXPECT_FALSE(VaultListing::LoadPages("p/", again, &loop).ok());
}

// The names of a run past the bound: a second file of one name is refused
// naming the first, the same path again is skipped.
TEST_F(SpillTest, RunNamesOnDisk) {
  setenv("OSTREL_MEMORY_ENTRIES", "3", 1);
  RunNames names("/d", NameRule{"/d/", "", false, false});
  Status why;
  for (int i = 0; i < 20; ++i) {
    const std::string p = "/d/f" + std::to_string(i);
    ASSERT_EQ(names.Check(p, "f" + std::to_string(i), &why), RunNames::Verdict::kSend);
  }
  EXPECT_EQ(names.Check("/d/f4", "f4", &why), RunNames::Verdict::kAgain);
  ASSERT_EQ(names.Check("/d/g", "f4", &why), RunNames::Verdict::kRefused);
  EXPECT_NE(why.message().find("/d/f4 already"), std::string::npos) << why.message();
  EXPECT_EQ(Scratch(), 1);
}

}  // namespace
}  // namespace ostrel
