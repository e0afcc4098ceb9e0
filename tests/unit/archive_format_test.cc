#include "commands/archive_format.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

ArchiveInfo Sample() {
  ArchiveInfo a;
  a.VaultName = "photos";
  a.ArchiveName = "a/b.txt";
  a.Hash = "0123abcd";
  a.MimeType = "text/plain";
  a.Size = 12;
  a.CreateTime = 1700000000;
  a.ModifyTime = 1700000001;
  return a;
}

TEST(FormatArchiveList, Templates) {
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"", ""},
      // the examples of the listing's help
      {"{key} {fsize} {key}", "a/b.txt 12 {key}"},
      {"{fsize}:{vault}", "12:photos"},
      // every marker, values in the template's order, not the marker list's
      {"{modifytime} {createtime} {hash} {mimetype} {fsize} {key} {vault}",
       "1700000001 1700000000 0123abcd text/plain 12 a/b.txt photos"},
      // no marker: the text as it is
      {"plain line", "plain line"},
      {"{unknown} {KEY}", "{unknown} {KEY}"},
      // the user's own directives: "%%" is one "%"; others take values in turn
      {"100%% {key}", "100% a/b.txt"},
      {"%d {key}", "%!d(string=a/b.txt) %!s(MISSING)"},
      {"{key} %d", "a/b.txt %!d(MISSING)"},
      {"{key} %n %x", "a/b.txt %!n(MISSING) %!x(MISSING)"},
      // a "%" right before a marker escapes the marker's conversion
      {"%{fsize}", "%d%!(EXTRA int64=12)"},
      {"{key}%", "a/b.txt%!(NOVERB)"},
      // nested braces: the marker inside is still found
      {"{{key}}", "{a/b.txt}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatArchiveList(c.format, Sample()), c.want) << "template: " << c.format;
  }
}

TEST(FormatArchiveList, UserTextIsNeverAPrintfFormat) {
  // A flood of directives costs nothing and reads no memory it should not.
  std::string tmpl;
  for (int i = 0; i < 1000; i++) tmpl += "%s%n%p";
  std::string out = FormatArchiveList(tmpl, Sample());
  EXPECT_NE(out.find("%!s(MISSING)"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
