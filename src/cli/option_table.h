// OptionTable: a command's options as one table of rows, each naming the
// option, the field of the command's option struct it writes, its default and
// its usage text. Registering the options with the command's FlagSet and
// giving a new option struct its defaults both read the rows, so a default
// is written once:
//
//   struct FooOpts { FooOpts(); std::string vault; int64_t limit; };
//   const OptionTable<FooOpts>& FooTable() {
//     static const auto& t = *new OptionTable<FooOpts>{
//         {"vault", &FooOpts::vault, "", "the vault name"},
//         {"limit", &FooOpts::limit, 20, "limit count"},
//     };
//     return t;
//   }
//   FooOpts::FooOpts() { SetDefaults(FooTable(), *this); }
//   ... RegisterOptions(FooTable(), FooOptions(), cmd.Flag);
//
// A table of a base struct serves every command whose options derive from
// it (the directory options of the upload commands).
//
// An integer row may carry the values it takes (IntRange) and the text of a
// value outside them, so each rule and its message is written once, in the
// row: CheckRanges reads them in table order.
//
//   {"threads", &FooOpts::threads, 5, "thread number", kThreadsRange},
//   ... if (Status st = CheckRanges(FooTable(), o, &cmd.Flag); !st.ok()) ...
//
// A text row may be required: its text is the failure when the option is
// empty; CheckRequired reads the rows in table order (rows of one rule that
// names several options share its text).
//
//   {"vault", &FooOpts::vault, "", "the vault name", Required{"must specify vault"}},
//
// A command record and its option struct come from MakeCommand and
// CommandOptions:
//
//   FooOpts& FooOptions() { return CommandOptions<FooOpts>(); }
//   Command& CmdFoo() {
//     static Command& c = MakeCommand(runFoo, {"Foo [options]", "short", "long"},
//                                     FooTable(), FooOptions());
//     return c;
//   }
//
// Not thread-safe, like FlagSet: used at start-up on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/goformat.h"
#include "base/status.h"
#include "cli/command.h"
#include "cli/flagset.h"

namespace ostrel {

// The values an integer option takes, lo to hi, and the text of a value
// outside them: a Go-style format of the value ("invalid --threads %d: must
// be between 1 and 999"), or a plain text without a verb. A rule with no
// text takes every value.
struct IntRange {
  int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t hi = std::numeric_limits<int64_t>::max();
  const char* text = nullptr;
  // Checked only when the option stands on the command line (a default
  // outside the range means "not given").
  bool given_only = false;

  // OK, or a local failure with the text; not logged.
  Status Check(int64_t value) const {
    if (text == nullptr || (value >= lo && value <= hi)) return Status::OK();
    const std::string_view t(text);
    if (t.find('%') == std::string_view::npos) return Status::Error(std::string(t));
    return Status::Error(Sprintf(t, value));
  }
};

// The text of a text option that must be given (not empty).
struct Required {
  const char* text;
};

template <typename Opts>
class OptionRow {
 public:
  OptionRow(const char* name, std::string Opts::*field, const char* def, const char* usage,
            Required required = {nullptr})
      : name_(name), usage_(usage), str_(field), str_def_(def), required_(required.text) {}
  OptionRow(const char* name, int64_t Opts::*field, int64_t def, const char* usage,
            IntRange range = {})
      : name_(name), usage_(usage), int_(field), int_def_(def), range_(range) {}
  OptionRow(const char* name, bool Opts::*field, bool def, const char* usage)
      : name_(name), usage_(usage), bool_(field), bool_def_(def) {}
  // A repeatable option (FlagSet::Repeated); rows may share the field.
  OptionRow(const char* name, std::vector<FlagOccurrence> Opts::*field, const char* usage)
      : name_(name), usage_(usage), list_(field) {}

  const char* name() const { return name_; }

  // The row's rule of a required option on the value in `o`.
  Status CheckRequired(const Opts& o) const {
    if (!str_ || required_ == nullptr || !(o.*str_).empty()) return Status::OK();
    return Status::Error(required_);
  }

  // The row's range rule on the value in `o`; `given` (when not null) tells
  // whether the option stood on the command line.
  Status CheckRange(const Opts& o, const FlagSet* given) const {
    if (!int_) return Status::OK();
    if (range_.given_only && (given == nullptr || !given->Visited(name_))) return Status::OK();
    return range_.Check(o.*int_);
  }

  void SetDefault(Opts& o) const {
    if (str_) o.*str_ = str_def_;
    if (int_) o.*int_ = int_def_;
    if (bool_) o.*bool_ = bool_def_;
    if (list_) (o.*list_).clear();
  }

  // Registers the option with `flags`, writing into the field of `o`, which
  // then holds the default; `usage` (when not null) instead of the row's.
  void Register(FlagSet& flags, Opts& o, const char* usage = nullptr) const {
    const std::string text = usage != nullptr ? usage : usage_;
    if (str_) flags.String(&(o.*str_), name_, str_def_, text);
    if (int_) flags.Int64(&(o.*int_), name_, int_def_, text);
    if (bool_) flags.Bool(&(o.*bool_), name_, bool_def_, text);
    if (list_) flags.Repeated(&(o.*list_), name_, text);
  }

 private:
  const char* name_;
  const char* usage_;
  // Exactly one field is set.
  std::string Opts::*str_ = nullptr;
  const char* str_def_ = "";
  const char* required_ = nullptr;  // the text when the option is required
  int64_t Opts::*int_ = nullptr;
  int64_t int_def_ = 0;
  IntRange range_;
  bool Opts::*bool_ = nullptr;
  bool bool_def_ = false;
  std::vector<FlagOccurrence> Opts::*list_ = nullptr;
};

template <typename Opts>
using OptionTable = std::vector<OptionRow<Opts>>;

// Every field the table names gets its default.
template <typename Opts>
void SetDefaults(const OptionTable<Opts>& table, Opts& o) {
  for (const OptionRow<Opts>& row : table) row.SetDefault(o);
}

// Registers every row in table order. `usage` gives a command its own usage
// text for some names of a shared table.
template <typename Opts>
void RegisterOptions(const OptionTable<Opts>& table, Opts& o, FlagSet& flags,
                     std::initializer_list<std::pair<std::string_view, const char*>> usage = {}) {
  for (const OptionRow<Opts>& row : table) {
    const char* own = nullptr;
    for (const auto& [name, text] : usage) {
      if (name == row.name()) own = text;
    }
    row.Register(flags, o, own);
  }
}

// The first value of `o` outside its row's range, in table order, as a local
// failure with the row's text (not logged); OK when every value is in range.
// `given` is the command's FlagSet, for the rules of a given option.
template <typename Opts>
Status CheckRanges(const OptionTable<Opts>& table, const Opts& o, const FlagSet* given = nullptr) {
  for (const OptionRow<Opts>& row : table) {
    if (Status st = row.CheckRange(o, given); !st.ok()) return st;
  }
  return Status::OK();
}

// The first required option of `o` left empty, in table order, as a local
// failure with the row's text (not logged); OK when every one is given.
template <typename Opts>
Status CheckRequired(const OptionTable<Opts>& table, const Opts& o) {
  for (const OptionRow<Opts>& row : table) {
    if (Status st = row.CheckRequired(o); !st.ok()) return st;
  }
  return Status::OK();
}

// The option struct of a command: one, never destroyed, written by the
// option parser on the main thread.
template <typename Opts>
Opts& CommandOptions() {
  static Opts& o = *new Opts;
  return o;
}

// A command whose options are the rows of one table.
template <typename Opts>
Command& MakeCommand(RunFunc run, CommandTexts texts, const OptionTable<Opts>& table, Opts& o) {
  return MakeCommand(std::move(run), std::move(texts),
                     [&table, &o](FlagSet& flags) { RegisterOptions(table, o, flags); });
}

}  // namespace ostrel
