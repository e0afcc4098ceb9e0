#include "cli/flagset.h"

#include <cstdint>

#include "base/ascii.h"
#include "base/goformat.h"

namespace ostrel {

const char* const FlagSet::kErrHelp = "flag: help requested";

namespace {

// "_" may only separate digits (or a base prefix and a digit).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1f" pass.
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

bool ParseFlagInt(const std::string& s0, int64_t* v, std::string* err) {
  static const char* kSyntax = "parse error";
  static const char* kRange = "value out of range";
  std::string_view s = s0;
  if (s.empty()) return *err = kSyntax, false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return *err = kSyntax, false;
  }
  unsigned base = 10;
  // A prefix needs at least one character after it. "0x" alone therefore falls through to octal,
  // where x has the digit value 33 and is a parse error. A lone "0" leaves nothing to loop over
  // and yields 0; "010" yields 8.
  if (s[0] == '0') {
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Digits accumulate as an unsigned 64-bit number; overflowing it ends the
  // parse at once, the sign's limit is checked after the syntax.
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      d = static_cast<unsigned>(LowerAscii(c) - 'a' + 10);
    } else {
      return *err = kSyntax, false;
    }
    // Letters up to z were given values above, so this one test refuses both "12a" in decimal and
    // "08" in octal.
    if (d >= base) return *err = kSyntax, false;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with n =
    // 1844674407370955161, d = 5 still fits and gives UINT64_MAX, while d = 6 is out of range.
    if (n > (UINT64_MAX - d) / base) return *err = kRange, false;
    n = n * base + d;
  }
  // Checks the original text, because s has lost the sign and base prefix that the underscore rule
  // depends on.
  if (underscores && !UnderscoreOK(s0)) return *err = kSyntax, false;
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (n > limit) return *err = kRange, false;
  *v = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

bool ParseFlagBool(const std::string& s, bool* v) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *v = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *v = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet() : Output(std::make_shared<FdWriter>(2)) {}

// Assigning through the index, rather than inserting, is what lets a later registration replace an
// earlier one.
void FlagSet::Add(const std::string& name, Opt opt) { opts_[name] = std::move(opt); }

void FlagSet::String(std::string* p, const std::string& name, const std::string& def,
                     const std::string& usage) {
  *p = def;
  Add(name, Opt{Opt::Kind::kString, p, usage});
}

void FlagSet::Bool(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Add(name, Opt{Opt::Kind::kBool, p, usage});
}

void FlagSet::Int64(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Add(name, Opt{Opt::Kind::kInt64, p, usage});
}

void FlagSet::Repeated(std::vector<FlagOccurrence>* p, const std::string& name,
                       const std::string& usage) {
  p->clear();
  Add(name, Opt{Opt::Kind::kRepeated, p, usage});
}

std::string FlagSet::UsageOf(const std::string& name) const {
  auto it = opts_.find(name);
  return it == opts_.end() ? std::string() : it->second.usage;
}

std::string FlagSet::TextOf(const std::string& name) const {
  auto it = opts_.find(name);
  if (it == opts_.end() || it->second.kind != Opt::Kind::kString) return std::string();
  return *static_cast<const std::string*>(it->second.p);
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> names;
  names.reserve(opts_.size());
  for (const auto& [name, opt] : opts_) names.push_back(name);
  return names;
}

Status FlagSet::Fail(const std::string& msg) {
  // The message is best effort: the failure itself is returned.
  if (Output) (void)Output->Write(msg + "\n");
  if (Usage) Usage();
  return Status::Error(msg);
}

bool FlagSet::ParseOne(std::vector<std::string>* rest, size_t* pos, Status* st) {
  std::vector<std::string>& a = *rest;
  if (*pos >= a.size()) return false;
  const std::string& s = a[*pos];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++*pos;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    // The argument stays among the positional ones.
    *st = Fail("bad flag syntax: " + s);
    return false;
  }
  ++*pos;
  bool hasValue = false;
  std::string value;
  // An "=" as the first character of the name was refused above.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = opts_.find(name);
  if (it == opts_.end()) {
    if (name == "help" || name == "h") {
      help_ = true;
      if (Usage) Usage();
      *st = Status::Error(kErrHelp);
      return false;
    }
    undefined_ = name;
    *st = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Opt& o = it->second;
  if (o.kind == Opt::Kind::kBool) {
    bool b = true;
    if (hasValue && !ParseFlagBool(value, &b)) {
      *st = Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, "parse error"));
      return false;
    }
    *static_cast<bool*>(o.p) = b;
  } else {
    if (!hasValue && *pos < a.size()) {
      value = a[*pos];
      ++*pos;
      hasValue = true;
    }
    if (!hasValue) {
      *st = Fail("flag needs an argument: -" + name);
      return false;
    }
    if (o.kind == Opt::Kind::kString) {
      *static_cast<std::string*>(o.p) = value;
    } else if (o.kind == Opt::Kind::kRepeated) {
      static_cast<std::vector<FlagOccurrence>*>(o.p)->push_back(FlagOccurrence{name, value});
    } else {
      int64_t v = 0;
      std::string err;
      if (!ParseFlagInt(value, &v, &err)) {
        *st = Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
        return false;
      }
      *static_cast<int64_t*>(o.p) = v;
    }
  }
  visited_.insert(name);
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  size_t pos = 0;
  Status st;
  help_ = false;
  undefined_.clear();
  while (ParseOne(&rest, &pos, &st)) {
  }
  args_.assign(rest.begin() + static_cast<std::ptrdiff_t>(pos), rest.end());
  return st;
}

}  // namespace ostrel
