// The list of a run's files: entries checked against --dir before anything
// runs, and handed out as the walk hands out its files.
#include "tree/file_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace ostrel {
namespace {

// Each test gets its own tree: `t` under root_ plays the --dir, while list files and `outside` are
// written beside it, so they are not part of the tree being listed.
class FileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep concurrently running tests apart; remove_all clears what an
    // earlier run with the same pid may have left.
    root_ = fs::temp_directory_path() /
            ("file_list_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "t");
    // canonical needs an existing path, so it comes after the directories are made. It resolves
    // links in the temporary path itself, so the expected paths built from top_ contain none.
    root_ = fs::canonical(root_);
    top_ = (root_ / "t").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // `rel` counts from root_, not top_: "t/a" lands in the listed tree, "list" next to it. The
  // temporary stream closes at the end of its statement, so the content is written out before the
  // path is returned.
  std::string Write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
    return (root_ / rel).string();
  }
  // The checked paths of `text` as a list, or the error.
  std::vector<std::string> Read(const std::string& text, bool nul, Status* err) {
    FileList list;
    *err = FileList::Read(Write("list", text), nul, top_, &list);
    std::vector<std::string> out;
    for (std::string rel; list.Next(&rel);) out.push_back(rel);
    return out;
  }

  fs::path root_;
  std::string top_;
};

TEST_F(FileListTest, EntriesBecomePathsBelowTheDir) {
  Status err;
  // An absolute path under top_ loses that prefix, "./d//e/" becomes "d/e", and the empty line and
  // top_ itself yield no entry. The last entry needs no newline.
  EXPECT_EQ(Read("a\n" + top_ + "/b/c\n./d//e/\n\n" + top_ + "\nf", false, &err),
            (std::vector<std::string>{"a", "b/c", "d/e", "f"}));
  EXPECT_TRUE(err.ok()) << err.message();
  // The length 12 takes in the literal's own final NUL: "new\nline" is 8 bytes, then two NULs, "x"
  // and the terminator. The newline stays part of the name, and the empty entry between the NULs
  // is dropped.
  EXPECT_EQ(Read(std::string("new\nline\0\0x", 12), true, &err),
            (std::vector<std::string>{"new\nline", "x"}));
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(FileListTest, AnEntryOutsideTheDirRefusesTheList) {
  struct Case {
    std::string text, says;
  };
  // Entries are numbered from 1. "../t/a" is refused although it leads back into the dir: a ..
  // component is enough. The explicit length 4 keeps the bytes after the embedded NUL.
  for (const Case& c : std::vector<Case>{
           {"a\n/etc/passwd\n", "entry 2 (/etc/passwd) is outside --dir " + top_},
           {top_ + "x/a\n", "is outside --dir"},  // a sibling sharing the text
           {"../t/a\n", "entry 1 (../t/a) has a .. component"},
           {"a/../../b\n", "has a .. component"},
           {std::string("a\0b\n", 4), "holds a NUL byte"},
       }) {
    SCOPED_TRACE(c.text);
    Status err;
    Read(c.text, false, &err);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.says), std::string::npos) << err.message();
  }
  FileList list;
  Status err = FileList::Read((root_ / "none").string(), false, top_, &list);
  EXPECT_NE(err.message().find("--files-from " + (root_ / "none").string() + ": open: "),
            std::string::npos)
      << err.message();
}

TEST_F(FileListTest, DigestNamesTheCheckedPaths) {
  FileList a, b, c;
  ASSERT_TRUE(FileList::Read(Write("l1", "x\ny\n"), false, top_, &a).ok());
  // Same two files as l1, spelled differently and without a final newline; the digests match
  // because the spelling is gone by then.
  ASSERT_TRUE(FileList::Read(Write("l2", "./x\n" + top_ + "/y"), false, top_, &b).ok());
  ASSERT_TRUE(FileList::Read(Write("l3", "x\nz\n"), false, top_, &c).ok());
  EXPECT_EQ(a.Digest(), b.Digest());
  EXPECT_NE(a.Digest(), c.Digest());
  EXPECT_EQ(a.size(), 2);
}

// The source: each listed file of the filter and the shard, named as the
// walk names it; a missing file and one a link leads out of the dir fail;
// a link without followsym and a directory are skipped.
TEST_F(FileListTest, SourceHandsOutTheListedFiles) {
  Write("t/a", "a");
  Write("t/sub/b", "bb");
  Write("t/x.tmp", "x");
  Write("outside/s", "s");
  // "out/s" has no .. and so passes the check in Read; that it leaves the dir shows only once the
  // source follows the link.
  fs::create_directory_symlink(root_ / "outside", root_ / "t" / "out");
  fs::create_symlink(root_ / "t" / "a", root_ / "t" / "ln");
  FileList list;
  ASSERT_TRUE(FileList::Read(Write("list", "a\nsub/b\nx.tmp\ngone\nout/s\nln\nsub\n"), false, top_,
                             &list)
                  .ok());
  PathFilter filter;
  ASSERT_TRUE(filter.AddExclude("*.tmp").ok());
  std::vector<std::string> skipped;
  WalkHooks hooks;
  hooks.skipped_link = [&](const std::string& p) { skipped.push_back(p); };
  DirSource src(top_, /*followsym=*/false, NameRule{top_ + "/", "p/", false, true}, /*hash=*/true,
                filter, Shard(), &list, hooks);
  std::map<std::string, TreeItem> got;
  for (TreeItem item; src.Next(&item);) got[item.path] = item;
  // Seven entries are listed; x.tmp is excluded, ln is skipped as a link and sub as a directory,
  // which leaves a, sub/b, gone and out/s. This is checked first because got[] below would insert
  // a missing key.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[top_ + "/a"].unusable.ok());
  EXPECT_EQ(got[top_ + "/a"].archive, "p/a");
  EXPECT_EQ(got[top_ + "/sub/b"].size, 2);
  EXPECT_FALSE(got[top_ + "/sub/b"].etag.empty());
  EXPECT_NE(got[top_ + "/gone"].unusable.message().find("no such file"), std::string::npos);
  EXPECT_NE(got[top_ + "/out/s"].unusable.message().find("leads outside --dir"), std::string::npos);
  EXPECT_EQ(skipped, (std::vector<std::string>{top_ + "/ln"}));
  EXPECT_EQ(src.LinksSkipped(), 1);
  // The two unusable files are handed out carrying their error, and are not counted here.
  EXPECT_EQ(src.Failures(), 0);

  // A shard takes its own of the same list.
  FileList again;
  ASSERT_TRUE(FileList::Read(Write("list2", "a\nsub/b\n"), false, top_, &again).ok());
  // Picking the shard that owns sub/b guarantees one expected path whatever the hash gives; "a" is
  // expected only if it falls in the same shard, and then first, as in the list.
  Shard s{ShardOf("sub/b", 2), 2};
  DirSource shard(top_, false, NameRule{}, false, PathFilter(), s, &again);
  std::vector<std::string> paths;
  for (TreeItem item; shard.Next(&item);) paths.push_back(item.path);
  std::vector<std::string> want{top_ + "/sub/b"};
  if (ShardOf("a", 2) == s.k) want.insert(want.begin(), top_ + "/a");
  EXPECT_EQ(paths, want);
}

}  // namespace
}  // namespace ostrel
