#include "tree/filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// A rule as the command line gives it: "-pattern" excludes, "+pattern"
// includes.
PathFilter Build(const std::vector<std::string>& rules) {
  PathFilter f;
  for (const std::string& r : rules) {
    Status st = r[0] == '+' ? f.AddInclude(r.substr(1)) : f.AddExclude(r.substr(1));
    EXPECT_TRUE(st.ok()) << r << ": " << st.message();
  }
  return f;
}

TEST(PathFilterTest, Table) {
  struct Case {
    std::vector<std::string> rules;
    const char* path;
    bool is_dir;
    bool kept;
  };
  const Case cases[] = {
      {{}, "a/b.tmp", false, true},
      // No leading slash: at any depth, against the end of the path.
      {{"-*.tmp"}, "c.tmp", false, false},
      {{"-*.tmp"}, "a/b/c.tmp", false, false},
      {{"-*.tmp"}, "a/b/c.tmpx", false, true},
      {{"-*.tmp"}, "x.tmp/c", false, true},  // a file's name, not a directory above it
      {{"-b/*.o"}, "a/b/x.o", false, false},
      {{"-b/*.o"}, "b/x.o", false, false},
      {{"-b/*.o"}, "a/bb/x.o", false, true},
      {{"-b/*.o"}, "b/c/x.o", false, true},  // "*" stays within one component
      // A leading slash anchors at the top.
      {{"-/build"}, "build", true, false},
      {{"-/build"}, "src/build", true, true},
      {{"-/a/*.c"}, "a/x.c", false, false},
      {{"-/a/*.c"}, "z/a/x.c", false, true},
      // A trailing slash: directories only.
      {{"-node_modules/"}, "node_modules", true, false},
      {{"-node_modules/"}, "a/node_modules", true, false},
      {{"-node_modules/"}, "node_modules", false, true},
      {{"-.cache/"}, "home/.cache", true, false},
      // "**" across components, none included.
      {{"-/a/**/z"}, "a/z", false, false},
      {{"-/a/**/z"}, "a/b/c/z", false, false},
      {{"-/a/**/z"}, "b/a/z", false, true},
      {{"-**/tmp/**"}, "x/tmp/y/z", false, false},
      {{"-a/**"}, "q/a/b/c", false, false},
      {{"-a/**"}, "q/a", true, false},  // zero components after it
      // ?, sets, escapes; "*" matches a leading dot.
      {{"-file?.txt"}, "d/file1.txt", false, false},
      {{"-file?.txt"}, "d/file10.txt", false, true},
      {{"-[ab]*.log"}, "b1.log", false, false},
      {{"-[!ab]*.log"}, "b1.log", false, true},
      {{"-\\*.txt"}, "*.txt", false, false},
      {{"-\\*.txt"}, "a.txt", false, true},
      {{"-*"}, ".hidden", false, false},
      // First match wins, in the order given.
      {{"+keep.tmp", "-*.tmp"}, "a/keep.tmp", false, true},
      {{"+keep.tmp", "-*.tmp"}, "a/other.tmp", false, false},
      {{"-*.tmp", "+keep.tmp"}, "a/keep.tmp", false, false},
      {{"+*.c", "+*/", "-*"}, "src/x.c", false, true},
      {{"+*.c", "+*/", "-*"}, "src", true, true},
      {{"+*.c", "+*/", "-*"}, "src/x.h", false, false},
      // Doubled slashes in a path or pattern are one separator.
      {{"-a//b"}, "x//a/b", false, false},
  };
  for (const Case& c : cases) {
    const PathFilter f = Build(c.rules);
    std::string rules;
    for (const std::string& r : c.rules) rules += r + " ";
    EXPECT_EQ(f.Keeps(c.path, c.is_dir), c.kept)
        << "rules [" << rules << "] path " << c.path << (c.is_dir ? "/" : "");
  }
}

// A name from a listing: a directory on the way decides as the walk would.
TEST(PathFilterTest, KeepsPathAsksEachDirectory) {
  const struct {
    std::vector<std::string> rules;
    const char* path;
    bool kept;
  } cases[] = {
      {{"-node_modules/"}, "a/node_modules/x/y.js", false},
      {{"-/build"}, "build/out/x.o", false},
      {{"-/build"}, "src/build.c", true},
      {{"-*.tmp"}, "a/b/c.txt", true},
      {{"-cache"}, "cache/a", false},  // a name without slash leaves out a directory too
      {{"+/a/", "-/*"}, "a/b/c", true},
      {{"+/a/", "-/*"}, "b/c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build(c.rules).KeepsPath(c.path), c.kept) << c.path;
  }
}

TEST(PathFilterTest, BadPatternsAndExcludeFile) {
  PathFilter f;
  EXPECT_EQ(f.AddExclude("").message(), "exclude pattern \"\" names no path");
  EXPECT_EQ(f.AddInclude("//").message(), "include pattern \"//\" names no path");
  EXPECT_TRUE(f.empty());

  const std::string path = ::testing::TempDir() + "/filter_test_excludes";
  {
    std::ofstream out(path);
    out << "# build output\n\n*.o\r\n   \n  # indented comment\nnode_modules/\n/top only\n";
  }
  ASSERT_TRUE(f.AddExcludeFrom(path).ok());
  EXPECT_FALSE(f.Keeps("a/x.o", false));
  EXPECT_FALSE(f.Keeps("w/node_modules", true));
  EXPECT_FALSE(f.Keeps("top only", false));  // blanks inside a pattern are kept
  EXPECT_TRUE(f.Keeps("# build output", false));
  std::remove(path.c_str());

  const Status missing = f.AddExcludeFrom(path);
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find(path), std::string::npos) << missing.message();
  EXPECT_NE(missing.message().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(f.AddExcludeFrom(::testing::TempDir()).ok());  // a directory
}

}  // namespace
}  // namespace ostrel
