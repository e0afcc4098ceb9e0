/*
 * Pins the exact text the URL encoders produce and checks that the decoders reverse it. Query and
 * path forms are tested apart because they treat space, plus and slash differently. Literal tables
 * fix the escaping first; the round trip then relies on both directions agreeing, and parsing
 * splits a query before decoding it.
 */
#include "base/urlencode.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "emulator/query.h"

namespace ostrel {
namespace {

TEST(QueryEscape, Table) {
  // The fields are std::string so that the case with an embedded NUL keeps its full length of 3.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b"},
      {"?&=+/%#", "%3F%26%3D%2B%2F%25%23"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7f\xff", "%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(PathEscape, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"dir/file.txt", "dir/file.txt"},
      {"/lead", "/lead"},
      {"a b", "a%20b"},
      {"what?", "what%3F"},
      {"100%", "100%25"},
      {"-_.~$&+,/:;=@", "-_.~$&+,/:;=@"},
      {"#[]\"<>\\^`{|}'!*()", "%23%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D%27%21%2A%28%29"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

TEST(EncodeQuery, SortedByByteValueWithEmptyValues) {
  QueryValues q = {{"list", ""}, {"Prefix", ""}, {"Marker", ""}, {"Limit", "20"}};
  EXPECT_EQ(EncodeQuery(q), "Limit=20&Marker=&Prefix=&list=");
  EXPECT_EQ(EncodeQuery({}), "");
  // Upper-case letters sort before lower-case; "_" (0x5F) between them.
  QueryValues r = {{"b", "1"}, {"_", "2"}, {"B", "3"}};
  EXPECT_EQ(EncodeQuery(r), "B=3&_=2&b=1");
}

TEST(EncodeQuery, Base64SignatureIsEscaped) {
  // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, giving "+/+/", so the signature
  // holds all three characters that need escaping: plus, slash and the padding "=".
  const std::string sig = Base64Std("\xfb\xff\xbf\x01\x02");  // "+/+/AQI="
  ASSERT_EQ(sig, "+/+/AQI=");
  QueryValues q = {{"Signature", sig}, {"VarkelPublicKey", "pk"}, {"Expires", "1700000000"}};
  EXPECT_EQ(EncodeQuery(q), "Expires=1700000000&Signature=%2B%2F%2B%2FAQI%3D&VarkelPublicKey=pk");
}

TEST(Unescape, RoundTripsAndRejectsBadEscapes) {
  const std::string all = [] {
    std::string s;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  std::string out;
  ASSERT_TRUE(QueryUnescape(QueryEscape(all), &out));
  EXPECT_EQ(out, all);
  ASSERT_TRUE(PathUnescape(PathEscape(all), &out));
  EXPECT_EQ(out, all);
  ASSERT_TRUE(PathUnescape("a+b%2b", &out));
  EXPECT_EQ(out, "a+b+");
  ASSERT_TRUE(QueryUnescape("a+b%2b", &out));
  EXPECT_EQ(out, "a b+");
  // No digits, one digit, a bad first digit, and a bad escape after valid text.
  for (const char* bad : {"%", "%4", "%G0", "a%z1"}) {
    EXPECT_FALSE(QueryUnescape(bad, &out)) << bad;
    EXPECT_FALSE(PathUnescape(bad, &out)) << bad;
  }
}

TEST(ParseQuery, Forms) {
  QueryValues q;
  // The empty piece in "&&" is dropped, "uploads" without "=" gets an empty value, and %26 becomes
  // "&" without splitting x.
  ASSERT_TRUE(ParseQuery("partNumber=3&uploadId=u1&&uploads&x=a+b%26", &q));
  EXPECT_EQ(q, (QueryValues{{"partNumber", "3"}, {"uploadId", "u1"}, {"uploads", ""}, {"x", "a b&"}}));
  EXPECT_FALSE(ParseQuery("a=%zz", &q));
}

}  // namespace
}  // namespace ostrel
