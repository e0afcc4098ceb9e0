// The option parser: syntax, values, messages and what is left over.
#include "cli/flagset.h"
#include "cli/option_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "string_writer.h"

namespace ostrel {
namespace {

// A set like a command's: one option of each kind, messages and usage calls
// captured.
struct Fixture {
  std::string s = "unset";
  bool b = false;
  bool t = true;
  int64_t i = 7;
  int usage_calls = 0;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  FlagSet f;
  Fixture() {
    f.String(&s, "vault", "dflt", "the vault name");
    f.Bool(&b, "showurl", false, "show the url");
    f.Bool(&t, "auth", true, "authorization");
    f.Int64(&i, "limit", 20, "the limit");
    f.Output = out;
    f.Usage = [this] { usage_calls++; };
  }
};

TEST(FlagSet, RegistrationSetsDefaults) {
  Fixture x;
  EXPECT_EQ(x.s, "dflt");
  EXPECT_FALSE(x.b);
  EXPECT_TRUE(x.t);
  EXPECT_EQ(x.i, 20);
  EXPECT_EQ(x.f.UsageOf("limit"), "the limit");
  EXPECT_EQ(x.f.Names(), (std::vector<std::string>{"auth", "limit", "showurl", "vault"}));
}

struct Case {
  std::vector<std::string> args;
  std::string err;                 // "" = success; else the returned error
  std::string s = "dflt";
  bool b = false;
  bool t = true;
  int64_t i = 20;
  std::vector<std::string> rest;   // Args() afterwards
};

// A failure that leaves every option at its default and nothing over.
Case Err(std::vector<std::string> args, std::string err) {
  Case c;
  c.args = std::move(args);
  c.err = std::move(err);
  return c;
}

TEST(FlagSet, Table) {
  const std::vector<Case> cases = {
      {{}, "", "dflt", false, true, 20, {}},
      // One or two dashes; "=value" or the next argument.
      {{"-vault", "v1"}, "", "v1", false, true, 20, {}},
      {{"--vault", "v1"}, "", "v1", false, true, 20, {}},
      {{"--vault=v1"}, "", "v1", false, true, 20, {}},
      {{"-vault=a=b"}, "", "a=b", false, true, 20, {}},
      {{"--vault="}, "", "", false, true, 20, {}},
      {{"--vault", "-x"}, "", "-x", false, true, 20, {}},  // a value may start with a dash
      {{"--vault", "a", "--vault", "b"}, "", "b", false, true, 20, {}},  // last wins
      // Booleans take no separate argument.
      {{"--showurl"}, "", "dflt", true, true, 20, {}},
      {{"--showurl", "false"}, "", "dflt", true, true, 20, {"false"}},
      {{"--auth=false"}, "", "dflt", false, false, 20, {}},
      {{"--auth=0", "--showurl=T"}, "", "dflt", true, false, 20, {}},
      {{"--auth=False", "--showurl=TRUE"}, "", "dflt", true, false, 20, {}},
      // Integers: decimal, sign, 0x, leading-zero octal, 0b, 0o, underscores.
      {{"--limit", "42"}, "", "dflt", false, true, 42, {}},
      {{"--limit=-5"}, "", "dflt", false, true, -5, {}},
      {{"--limit=+5"}, "", "dflt", false, true, 5, {}},
      {{"--limit=0x1F"}, "", "dflt", false, true, 31, {}},
      {{"--limit=010"}, "", "dflt", false, true, 8, {}},
      {{"--limit=0"}, "", "dflt", false, true, 0, {}},
      {{"--limit=0b101"}, "", "dflt", false, true, 5, {}},
      {{"--limit=0o17"}, "", "dflt", false, true, 15, {}},
      {{"--limit=1_000"}, "", "dflt", false, true, 1000, {}},
      {{"--limit=9223372036854775807"}, "", "dflt", false, true, INT64_MAX, {}},
      {{"--limit=-9223372036854775808"}, "", "dflt", false, true, INT64_MIN, {}},
      // The end of the options: a non-option, a lone "-", "--" (dropped).
      {{"--vault", "v", "extra", "--limit", "3"}, "", "v", false, true, 20, {"extra", "--limit", "3"}},
      {{"-", "--limit", "3"}, "", "dflt", false, true, 20, {"-", "--limit", "3"}},
      {{"--", "--limit", "3"}, "", "dflt", false, true, 20, {"--limit", "3"}},
      {{"--limit", "3", "--", "--"}, "", "dflt", false, true, 3, {"--"}},
      // Failures: the message, what was parsed before, what is left after.
      {{"--limit", "2", "--bogus", "x"}, "flag provided but not defined: -bogus", "dflt", false, true, 2, {"x"}},
      {{"--limit", "abc", "y"}, "invalid value \"abc\" for flag -limit: parse error", "dflt", false, true, 20, {"y"}},
      Err({"--limit=1.5"}, "invalid value \"1.5\" for flag -limit: parse error"),
      Err({"--limit=08"}, "invalid value \"08\" for flag -limit: parse error"),
      Err({"--limit=0x"}, "invalid value \"0x\" for flag -limit: parse error"),
      Err({"--limit=_1"}, "invalid value \"_1\" for flag -limit: parse error"),
      Err({"--limit=1__0"}, "invalid value \"1__0\" for flag -limit: parse error"),
      Err({"--limit="}, "invalid value \"\" for flag -limit: parse error"),
      Err({"--limit=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -limit: value out of range"),
      Err({"--limit=99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -limit: value out of range"),
      Err({"--limit=\t\"q"}, "invalid value \"\\t\\\"q\" for flag -limit: parse error"),
      Err({"--auth=yes"}, "invalid boolean value \"yes\" for -auth: parse error"),
      Err({"--auth="}, "invalid boolean value \"\" for -auth: parse error"),
      Err({"--vault"}, "flag needs an argument: -vault"),
      Err({"--limit"}, "flag needs an argument: -limit"),
      {{"---vault", "v"}, "bad flag syntax: ---vault", "dflt", false, true, 20, {"---vault", "v"}},
      {{"-=x"}, "bad flag syntax: -=x", "dflt", false, true, 20, {"-=x"}},
      {{"--=x"}, "bad flag syntax: --=x", "dflt", false, true, 20, {"--=x"}},
      {{"-h", "rest"}, FlagSet::kErrHelp, "dflt", false, true, 20, {"rest"}},
      Err({"--help"}, FlagSet::kErrHelp),
      Err({"-help=1"}, FlagSet::kErrHelp),
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Fixture x;
    Status st = x.f.Parse(c.args);
    EXPECT_EQ(st.message(), c.err);
    EXPECT_EQ(x.s, c.s);
    EXPECT_EQ(x.b, c.b);
    EXPECT_EQ(x.t, c.t);
    EXPECT_EQ(x.i, c.i);
    EXPECT_EQ(x.f.Args(), c.rest);
    if (c.err.empty()) {
      EXPECT_EQ(x.out->str(), "");
      EXPECT_EQ(x.usage_calls, 0);
    } else if (c.err == FlagSet::kErrHelp) {
      EXPECT_EQ(x.out->str(), "");  // help prints the usage only
      EXPECT_EQ(x.usage_calls, 1);
    } else {
      EXPECT_EQ(x.out->str(), c.err + "\n");  // the message, then the usage
      EXPECT_EQ(x.usage_calls, 1);
    }
  }
}

TEST(FlagSet, DefinedHelpIsAnOrdinaryOption) {
  bool h = false;
  FlagSet f;
  f.Bool(&h, "h", false, "help");
  EXPECT_TRUE(f.Parse({"-h", "x"}).ok());
  EXPECT_TRUE(h);
  EXPECT_EQ(f.Args(), std::vector<std::string>{"x"});
}

TEST(FlagSet, VisitedAndReparse) {
  Fixture x;
  ASSERT_TRUE(x.f.Parse({"--limit", "1", "a"}).ok());
  EXPECT_TRUE(x.f.Visited("limit"));
  EXPECT_FALSE(x.f.Visited("vault"));
  // Args() reflects the latest Parse only.
  ASSERT_TRUE(x.f.Parse({}).ok());
  EXPECT_TRUE(x.f.Args().empty());
}

// An option table registers its rows and gives a new struct the same
// defaults, also through a shared base table with a command's own usage; a
// later registration of a name replaces the row's.
struct BaseOpts {
  std::string vault;
  int64_t limit = 0;
};
struct CmdOpts : BaseOpts {
  bool resume = false;
};

TEST(OptionTable, RegistersRowsAndDefaults) {
  const OptionTable<BaseOpts> base = {
      {"vault", &BaseOpts::vault, "v0", "the vault name"},
      {"limit", &BaseOpts::limit, -1, "the limit"},
  };
  const OptionTable<CmdOpts> own = {{"resume", &CmdOpts::resume, true, "resume upload"}};
  CmdOpts fresh;
  SetDefaults(base, static_cast<BaseOpts&>(fresh));
  SetDefaults(own, fresh);
  EXPECT_EQ(fresh.vault, "v0");
  EXPECT_EQ(fresh.limit, -1);
  EXPECT_TRUE(fresh.resume);

  CmdOpts o;
  FlagSet f;
  RegisterOptions(base, static_cast<BaseOpts&>(o), f, {{"limit", "the own limit"}});
  RegisterOptions(own, o, f);
  EXPECT_EQ(o.vault, "v0");
  EXPECT_EQ(o.limit, -1);
  EXPECT_TRUE(o.resume);
  f.String(&o.vault, "vault", "v1", "again");
  EXPECT_EQ(o.vault, "v1");
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"limit", "resume", "vault"}));
  EXPECT_EQ(f.UsageOf("limit"), "the own limit");
  EXPECT_EQ(f.UsageOf("resume"), "resume upload");
  EXPECT_EQ(f.UsageOf("vault"), "again");
  ASSERT_TRUE(f.Parse({"--limit", "7", "--resume=false", "--vault=x"}).ok());
  EXPECT_EQ(o.limit, 7);
  EXPECT_FALSE(o.resume);
  EXPECT_EQ(o.vault, "x");
}


// Repeatable options sharing one list keep every occurrence in command-line
// order, whichever name and syntax each came with.
TEST(FlagSet, RepeatedOptionsShareOneOrderedList) {
  struct Opts {
    std::vector<FlagOccurrence> rules;
    bool dry = false;
  } o;
  const OptionTable<Opts> table = {
      {"exclude", &Opts::rules, "leave out"},
      {"include", &Opts::rules, "take"},
      {"dry", &Opts::dry, false, "dry"},
  };
  FlagSet f;
  RegisterOptions(table, o, f);
  ASSERT_TRUE(f.Parse({"--exclude", "*.tmp", "-include=keep.tmp", "--dry", "--exclude=a b", "x"})
                  .ok());
  std::vector<std::string> got;
  for (const FlagOccurrence& r : o.rules) got.push_back(r.name + "=" + r.value);
  EXPECT_EQ(got, (std::vector<std::string>{"exclude=*.tmp", "include=keep.tmp", "exclude=a b"}));
  EXPECT_EQ(f.Args(), std::vector<std::string>{"x"});
  EXPECT_FALSE(f.Parse({"--include"}).ok());  // a value is needed
  SetDefaults(table, o);
  EXPECT_TRUE(o.rules.empty());
}

}  // namespace
}  // namespace ostrel
