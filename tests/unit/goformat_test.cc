// The Go-style formatter: the forms Go prints, and user texts that must stay
// harmless text.
#include "base/goformat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ostrel {
namespace {

struct Rec {
  std::string String() const { return "rec-text"; }
};

TEST(GoFormat, Verbs) {
  const int64_t n = -42;
  const uint64_t u = 255;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s|%d|%v|%%", "a", int64_t{12}, "v"), "a|12|v|%"},
      {Sprintf("%v %v %v", n, u, true), "-42 255 true"},
      {Sprintf("%v", Status::Error("boom")), "boom"},
      {Sprintf("%s", Rec{}), "rec-text"},
      {Sprintf("%x %X %x", u, u, n), "ff FF -2a"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%c|%q", 65, 0x263A), "A|'☺'"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%.2f|%6.1f|%g|%v", 3.14159, 2.25, 1e21, 0.5), "3.14|   2.2|1e+21|0.5"},
      // Width, the '-' flag, zero padding; widths count runes.
      {Sprintf("[%5s][%-5s][%05d][%-05d][%3d]", "ab", "ab", -42, 7, 12345), "[   ab][ab   ][-0042][7    ][12345]"},
      {Sprintf("[%-20s]", "MDownloadArchive"), "[MDownloadArchive    ]"},
      {Sprintf("[%4s][%-4s]", "é", "日本"), "[   é][日本  ]"},
      {Sprintf("[%.2s][%.1s]", "abc", "日本"), "[ab][日]"},
      {Sprintf("[%*d][%-*d][%.*s]", 4, 7, 3, 7, 1, "xy"), "[   7][7  ][x]"},
      {Sprintf("[%*d]", -3, 7), "[7  ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, QuoteEscapes) {
  EXPECT_EQ(GoQuote("plain"), "\"plain\"");
  EXPECT_EQ(GoQuote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(GoQuote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  EXPECT_EQ(GoQuote(std::string("\x00\x01\x7f", 3)), R"("\x00\x01\x7f")");
  EXPECT_EQ(GoQuote("héllo 日本"), "\"héllo 日本\"");       // printable runes stay
  EXPECT_EQ(GoQuote("\xff\xfe"), R"("\xff\xfe")");           // invalid UTF-8 bytes
  EXPECT_EQ(GoQuote("\xc2\x85"), R"("\u0085")");              // a control rune
  EXPECT_EQ(GoQuote("\xe2\x80\xa8"), R"("\u2028")");          // line separator
  EXPECT_EQ(GoQuote("\xef\xbb\xbf"), R"("\ufeff")");
  EXPECT_EQ(Sprintf("%q", "Version"), "\"Version\"");
  EXPECT_EQ(Sprintf("%10q|%-6q|", "a", "b"), R"(       "a"|"b"   |)");
}

TEST(GoFormat, MismatchesPrintGoForms) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", int64_t{3}), "%!s(int64=3)");
  EXPECT_EQ(Sprintf("%s", 3), "%!s(int=3)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf("%z", "a"), "%!z(string=a)");
  EXPECT_EQ(Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, "a", int64_t{2}), "1%!(EXTRA string=a, int64=2)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("end %-5"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("%*d", "w", 1), "%!(BADWIDTH)1");
  EXPECT_EQ(Sprintf("%.*d", "p", 1), "%!(BADPREC)1");
  EXPECT_EQ(Sprintf("%.*d", 1), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%é", 1), "%!é(int=1)");
}

TEST(GoFormat, UserTextIsNeverAPrintfFormat) {
  // What printf would treat as writes, pointers or huge widths is text here.
  EXPECT_EQ(Sprintf("%n%p%s", "a"), "%!n(string=a)%!p(MISSING)%!s(MISSING)");
  // A crazy width swallows the rest of the format instead of allocating.
  EXPECT_EQ(Sprintf("%99999999999d {key}", 1), "%!(NOVERB)%!(EXTRA int=1)");
  std::string flood;
  for (int i = 0; i < 1000; i++) flood += "%s";
  EXPECT_EQ(Sprintf(flood, "x").substr(0, 16), "x%!s(MISSING)%!s");
  // A text that merely contains braces or a lone % at the end.
  EXPECT_EQ(Sprintf("{key} 100%"), "{key} 100%!(NOVERB)");
  EXPECT_EQ(Sprintf("100%% of {key}"), "100% of {key}");
}

TEST(GoFormat, SprintAndSprintln) {
  // Sprint puts a blank only between two operands that are both not texts.
  EXPECT_EQ(Sprint("a", 1, 2, "b", true), "a1 2btrue");
  EXPECT_EQ(Sprint(), "");
  // Sprintln separates every operand and ends the line.
  EXPECT_EQ(Sprintln("DeleteVault: ", "must specify vault"), "DeleteVault:  must specify vault\n");
  EXPECT_EQ(Sprintln("n", int64_t{-1}, Status::Error("e")), "n -1 e\n");
  EXPECT_EQ(Sprintln(), "\n");
}

}  // namespace
}  // namespace ostrel
