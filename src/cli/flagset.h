// FlagSet: the command-line option parser. An option is its name after one or
// two dashes; its value follows "=" in the same argument or as the next
// argument; a boolean takes no separate argument ("--x" sets, "--x=false"
// clears); integers take decimal, 0x hexadecimal and leading-zero octal.
// Parsing stops at the first non-option, at a lone "-", or after "--".
// Messages go to the set's error writer (standard error) exactly as:
//   flag provided but not defined: -%s
//   invalid value %q for flag -%s: %v
//   invalid boolean value %q for -%s: %v
//   flag needs an argument: -%s
//   bad flag syntax: %s
// "-h"/"-help", when not defined, call the usage print and fail with ErrHelp.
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

class FlagSet {
 public:
  FlagSet();

  // Registration: each option writes into a variable owned by the caller,
  // which holds `def` from registration on.
  void String(std::string* p, const std::string& name, const std::string& def,
              const std::string& usage);
  void Bool(bool* p, const std::string& name, bool def, const std::string& usage);
  void Int64(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Int(int* p, const std::string& name, int def, const std::string& usage);

  // Parses `args`; on error writes the message (and calls Usage) and returns it.
  Status Parse(const std::vector<std::string>& args);
  // Positional arguments left after the last Parse.
  const std::vector<std::string>& Args() const { return args_; }
  // Names of the options set by the last Parse.
  bool Visited(const std::string& name) const { return visited_.count(name) > 0; }

  // Prints the set's usage; replaced by the command shell.
  std::function<void()> Usage;
  // Where the parser's messages go; standard error by default.
  std::shared_ptr<Writer> Output;

  static const char* const kErrHelp;  // "flag: help requested"

 private:
  struct Opt;
  Status Fail(const std::string& msg);
  std::map<std::string, std::shared_ptr<Opt>> opts_;
  std::vector<std::string> args_;
  std::set<std::string> visited_;
};

}  // namespace ostrel
