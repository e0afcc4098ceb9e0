// FlagSet: the command-line option parser of the tool and of every command.
//
// Syntax: an option is its name after one or two dashes; its value follows
// "=" in the same argument or comes as the next argument; a boolean takes no
// separate argument ("--x" sets it, "--x=false" clears it); integers take
// decimal, "0x" hexadecimal, "0b" binary, "0o" and leading-zero octal, an
// optional sign and "_" between digits. Parsing stops at the first argument
// that is not an option, at a lone "-", or after "--" (which is dropped). A
// repeated option keeps its last value, except a repeatable one (Repeated),
// whose every occurrence is kept.
//
// Messages go to `Output` (standard error by default), each followed by a
// line break, exactly as:
//   flag provided but not defined: -%s
//   invalid value %q for flag -%s: %v
//   invalid boolean value %q for -%s: %v
//   flag needs an argument: -%s
//   bad flag syntax: %s
// where %v is "parse error" or "value out of range". After a message the set
// calls `Usage`. "-h"/"-help", when not defined, call `Usage` without a
// message and fail with kErrHelp. Parse never exits the process: it returns
// the failure, and the option that failed keeps its previous value.
//
// Not thread-safe: a set is filled at start-up and parsed once, on the main
// thread, before any other thread runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/writer.h"

namespace ostrel {

// One occurrence of a repeatable option on the command line.
struct FlagOccurrence {
  std::string name;
  std::string value;
};

class FlagSet {
 public:
  FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration: each option writes into a variable owned by the caller,
  // which must outlive the set; the variable holds `def` from registration on.
  // Registering a name twice replaces the first registration.
  void String(std::string* p, const std::string& name, const std::string& def,
              const std::string& usage);
  void Bool(bool* p, const std::string& name, bool def, const std::string& usage);
  void Int64(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  // A text option that may be given many times: each occurrence is appended
  // to *p (empty from registration on). Several names may share one list, so
  // that their occurrences keep the order they had on the command line.
  void Repeated(std::vector<FlagOccurrence>* p, const std::string& name,
                const std::string& usage);

  // Parses `args` (the arguments after the program or command name). On a
  // failure writes the message, calls Usage and returns the message as the
  // error; Args() then holds the arguments after the offending one.
  Status Parse(const std::vector<std::string>& args);
  // Positional arguments left after the last Parse.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the last Parse set the option `name`.
  bool Visited(const std::string& name) const { return visited_.count(name) > 0; }
  // Whether the last Parse stopped at -h/-help (not defined by the set).
  bool HelpRequested() const { return help_; }
  // The option the last Parse stopped at as not defined ("" otherwise),
  // without its dashes and value: "q" for "-q" or "--q=1".
  const std::string& Undefined() const { return undefined_; }
  // The usage text of the option `name` ("" when it is not registered).
  std::string UsageOf(const std::string& name) const;
  // The value of the text option `name` ("" when there is no such option).
  std::string TextOf(const std::string& name) const;
  // Every registered name in byte order: the order of a help listing.
  std::vector<std::string> Names() const;

  // Called on a failure and on -h/-help; the command shell sets it.
  std::function<void()> Usage;
  // Where the parser's messages go; standard error by default.
  std::shared_ptr<Writer> Output;

  static const char* const kErrHelp;  // "flag: help requested"

 private:
  struct Opt {
    enum class Kind { kString, kBool, kInt64, kRepeated } kind;
    void* p;
    std::string usage;
  };
  void Add(const std::string& name, Opt opt);
  // One option at the front of `rest`: true when one was consumed, false at
  // the end of the options (with *st set on a failure).
  bool ParseOne(std::vector<std::string>* rest, size_t* pos, Status* st);
  Status Fail(const std::string& msg);

  std::map<std::string, Opt> opts_;
  std::vector<std::string> args_;
  std::set<std::string> visited_;
  bool help_ = false;
  std::string undefined_;
};

// The integer syntax of options: Go's ParseInt with base 0 and 64 bits. On
// failure returns false and sets *err to "parse error" or "value out of
// range".
bool ParseFlagInt(const std::string& s, int64_t* v, std::string* err);
// The boolean syntax of options: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseFlagBool(const std::string& s, bool* v);

}  // namespace ostrel
