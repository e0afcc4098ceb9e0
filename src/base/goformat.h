// A small Go-style formatter: the one place where "%s %d %q %v" formats are
// interpreted. The program's own log formats go through it, and so do texts
// that come from the user (--format templates): the format text is only ever
// read by this code, never handed to printf or fmt, so a user's "%n" or a
// flood of "%s" is harmless text.
//
// Supported: verbs s d q v x X c t f g e and %%, the flags '-' (left-align),
// '0' (zero pad), '+', width and precision (also "*" from an operand). Mismatches print
// Go's forms: "%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int64=3)", "%!(NOVERB)",
// "%!(BADWIDTH)".
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace ostrel {

// One operand of a format, in its Go type's terms.
class FmtArg {
 public:
  enum class Kind { kStr, kInt, kUint, kFloat, kBool };

  FmtArg(const char* s) : kind_(Kind::kStr), s_(s ? s : ""), type_("string") {}
  FmtArg(std::string_view s) : kind_(Kind::kStr), s_(s), type_("string") {}
  FmtArg(const std::string& s) : kind_(Kind::kStr), s_(s), type_("string") {}
  FmtArg(bool b) : kind_(Kind::kBool), b_(b), type_("bool") {}
  FmtArg(double f) : kind_(Kind::kFloat), f_(f), type_("float64") {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), i_(v), type_(sizeof(T) == 8 ? "int64" : "int") {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v), type_(sizeof(T) == 8 ? "uint64" : "uint") {}
  // An error value formats as its message.
  FmtArg(const Status& st) : kind_(Kind::kStr), s_(st.message()), type_("*errors.errorString") {}
  // A record with a text form of its own (VaultInfo, ArchiveInfo, ...).
  template <typename T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    } && (!std::same_as<T, Status>)
  FmtArg(const T& t) : kind_(Kind::kStr), s_(t.String()), type_("struct") {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  const char* type_name() const { return type_; }
  // Go's %v form of the value.
  std::string Default() const;

 private:
  Kind kind_;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  const char* type_;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
// Go's Sprint: operands in default form, a blank between two operands when
// neither is a text.
std::string SprintArgs(std::span<const FmtArg> args);
// Go's Sprintln: operands in default form separated by one blank, then "\n".
std::string SprintlnArgs(std::span<const FmtArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return SprintfArgs(format, args);
  }
}
template <typename... A>
std::string Sprint(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return SprintArgs(args);
  }
}
template <typename... A>
std::string Sprintln(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return "\n";
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return SprintlnArgs(args);
  }
}

// Go's strconv.Quote: double-quoted, with Go escapes for control bytes,
// invalid UTF-8 and non-printable runes.
std::string GoQuote(std::string_view s);

}  // namespace ostrel
