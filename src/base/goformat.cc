/*
 * Builds Go-style formatted text from a format string and a list of FmtArg operands. SprintfArgs
 * hands both to a Printer, which scans the format once from left to right, fills a Directive for
 * each '%' and lets FormatOne turn the next operand into text, which Pad then widens. Mistakes in
 * a format never fail the call: they show up in the output as "%!..." notes. SprintArgs and
 * SprintlnArgs skip the format and join the operands' Default forms. The UTF-8 helpers at the top
 * serve widths, precisions, verbs and GoQuote alike, so all of them agree on what one rune is.
 */
#include "base/goformat.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ostrel {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  // *r is written only on success, so callers must look at the returned length before they use the
  // rune.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    // The lead byte gives the length, its own payload bits and the smallest value that needs this
    // length. For E2 82 AC, v goes 0x2, 0x82, 0x20AC.
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below min 0x80), values past the Unicode range and
  // UTF-16 surrogates.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    // An invalid byte moves on by one, so the loop ends on any input and the byte counts as one
    // rune.
    i += len ? len : 1;
    n++;
  }
  return n;
}

// The first `max` runes of s (an invalid byte counts as one).
std::string TruncateRunes(const std::string& s, size_t max) {
  size_t i = 0;
  for (size_t k = 0; k < max && i < s.size(); k++) {
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    i += len ? len : 1;
  }
  // i stands on a rune boundary or at the end of s, so the cut never splits a valid multi-byte
  // rune.
  return s.substr(0, i);
}

void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The top bits go into the lead byte and six bits into each following one: 0xE9 becomes C3 A9.
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintRune(char32_t r) {
  // Control characters, in ASCII here and 0x80 to 0x9F on the next line, are not printable.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  // Soft hyphen, line and paragraph separator and byte order mark: valid runes that would be
  // invisible or break the line in quoted text.
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

std::string Hex(uint64_t v, bool upper) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  // to_chars writes no terminating NUL, so the end comes from res.ptr. A 64-bit value needs at
  // most 16 hex digits.
  std::string s(buf, res.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string FloatG(double f) {
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (std::isnan(f)) return "NaN";
  char buf[64];
  double a = std::fabs(f);
  // Go's %v for floats: shortest representation, exponent form outside [1e-4, 1e21).
  std::to_chars_result res;
  // Zero is below 1e-4 too and is kept out by name, so that it prints as "0" and not in exponent
  // form.
  if (a != 0 && (a < 1e-4 || a >= 1e21))
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  else
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // Go writes a two-digit exponent at least: 1e+21, 1e-05.
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    // to_chars puts a sign after the 'e' for positive exponents as well, so the digits start two
    // places after it.
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    if (digits.size() < 2) digits = "0" + digits;
    s = mant + "e" + sign + digits;
  }
  return s;
}

// One "%" directive of a format: its flags, width and precision (the verb
// is read apart).
struct Directive {
  // In width and prec, -1 means "not given", which differs from 0: "%.0f" asks for no decimals,
  // "%f" for the default six.
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
};

// Widens s to d.width, counted in runes and not bytes. A text already that wide is returned whole,
// never cut. `numeric` says whether the '0' flag may apply; other texts are filled with blanks.
std::string Pad(std::string s, const Directive& d, bool numeric) {
  if (d.width < 0) return s;
  size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(d.width)) return s;
  // Cannot wrap around, as n is known to be below the width here.
  size_t fill = d.width - n;
  // Tested before zero, so '-' wins when both flags are set.
  if (d.minus) return s + std::string(fill, ' ');
  if (d.zero && numeric) {
    // Zeros go after the sign: "-42" at width 6 becomes "-00042".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, std::string(fill, '0'));
    return s;
  }
  return std::string(fill, ' ') + s;
}

// An operand as Go shows it beside a mismatch: "int64=3".
std::string TypedValue(const FmtArg& a) { return std::string(a.type_name()) + "=" + a.Default(); }

// The note for a verb that is unknown or does not fit the operand: 'z' with the int 3 gives
// "%!z(int=3)".
std::string BadVerb(std::string_view verb, const FmtArg& a) {
  return std::string("%!").append(verb).append("(").append(TypedValue(a)).append(")");
}
std::string BadVerb(char verb, const FmtArg& a) { return BadVerb(std::string_view(&verb, 1), a); }

// Turns one operand into text for a single-byte verb. Each case first checks that the operand's
// kind suits the verb and otherwise returns BadVerb, which is not padded. Status values and
// records with a String() are held as kStr, so they behave as texts here.
std::string FormatOne(char verb, const Directive& d, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'v':
      if (a.kind() == K::kInt || a.kind() == K::kUint || a.kind() == K::kFloat) {
        std::string s = a.Default();
        if (d.plus && s[0] != '-') s = "+" + s;
        return Pad(s, d, true);
      }
      return Pad(a.Default(), d, false);
    case 's':
      if (a.kind() != K::kStr) return BadVerb(verb, a);
      // The precision cuts the text before the padding, so "%5.2s" of "abc" is three blanks and
      // "ab".
      return Pad(d.prec >= 0 ? TruncateRunes(a.str(), static_cast<size_t>(d.prec)) : a.str(), d, false);
    case 'q':
      if (a.kind() == K::kStr) return Pad(GoQuote(a.str()), d, false);
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        std::string r;
        AppendRune(&r, static_cast<char32_t>(a.kind() == K::kInt ? a.i() : a.u()));
        std::string q = GoQuote(r);
        // Swaps GoQuote's double quotes for single ones: 65 becomes "A" in double quotes, then
        // 'A'.
        return Pad("'" + q.substr(1, q.size() - 2) + "'", d, false);
      }
      return BadVerb(verb, a);
    case 'd':
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        std::string s = a.Default();
        if (d.plus && s[0] != '-') s = "+" + s;
        return Pad(s, d, true);
      }
      return BadVerb(verb, a);
    case 'x':
    case 'X': {
      bool up = verb == 'X';
      if (a.kind() == K::kInt) {
        int64_t v = a.i();
        // Negating INT64_MIN directly would overflow, so one is added first and given back as
        // unsigned: -255 goes to 254, then 255, and prints "-ff".
        std::string s = v < 0 ? "-" + Hex(static_cast<uint64_t>(-(v + 1)) + 1, up) : Hex(v, up);
        return Pad(s, d, true);
      }
      if (a.kind() == K::kUint) return Pad(Hex(a.u(), up), d, true);
      if (a.kind() == K::kStr) {
        const char* digits = up ? "0123456789ABCDEF" : "0123456789abcdef";
        const std::string& in = a.str();
        // Two digits for each byte, whatever the encoding: "hi" becomes "6869".
        std::string s(in.size() * 2, '0');
        for (size_t k = 0; k < in.size(); k++) {
          const auto c = static_cast<unsigned char>(in[k]);
          s[2 * k] = digits[c >> 4];
          s[2 * k + 1] = digits[c & 15];
        }
        return Pad(s, d, false);
      }
      return BadVerb(verb, a);
    }
    case 'c':
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        std::string r;
        AppendRune(&r, static_cast<char32_t>(a.kind() == K::kInt ? a.i() : a.u()));
        return Pad(r, d, false);
      }
      return BadVerb(verb, a);
    case 't':
      if (a.kind() == K::kBool) return Pad(a.b() ? "true" : "false", d, false);
      return BadVerb(verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      if (a.kind() != K::kFloat) return BadVerb(verb, a);
      // Without a precision, 'g' takes the shortest form that FloatG makes and not printf's six
      // significant digits.
      if (verb == 'g' && d.prec < 0) return Pad(FloatG(a.f()), d, true);
      char fmt[16];
      char lv = verb == 'F' ? 'f' : verb;
      // The width is left out because Pad applies it afterwards. A plus flag with precision 2 and
      // verb 'F' gives "%+.2f".
      std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", d.plus ? "+" : "", d.prec < 0 ? 6 : d.prec, lv);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, a.f());  // fmt is built here, never from input
      return Pad(buf, d, true);
    }
    default:
      return BadVerb(verb, a);
  }
}


// Writes a format with its operands, one directive at a time: the text up to
// a '%', then the directive's flags, width, precision and verb, each verb
// taking the next operand. Operands left over are listed at the end.
class Printer {
 public:
  Printer(std::string_view format, std::span<const FmtArg> args) : format_(format), args_(args) {
    // Only a guess at the final size to save reallocations; out_ still grows as needed.
    out_.reserve(format.size() + 16 * args.size());
  }

  // Call once per Printer: it uses up pos_ and next_arg_ and moves the result out.
  std::string Print() {
    while (pos_ < format_.size()) {
      size_t pct = format_.find('%', pos_);
      if (pct == std::string_view::npos) {
        out_.append(format_.substr(pos_));
        break;
      }
      out_.append(format_.substr(pos_, pct - pos_));
      pos_ = pct + 1;
      // Even when the format ends inside a directive, PrintExtra still runs: "%" with the int 3
      // gives "%!(NOVERB)%!(EXTRA int=3)".
      if (!PrintDirective()) break;
    }
    PrintExtra();
    return std::move(out_);
  }

 private:
  static constexpr int kMaxNumber = 1000000;

  // False when the format ends before the directive's verb.
  bool PrintDirective() {
    Directive d;
    // The order matters for operands too: in "%*.*f" the width takes the first, the precision the
    // second and the verb the third.
    ReadFlags(&d);
    ReadWidth(&d);
    ReadPrecision(&d);
    if (pos_ >= format_.size()) {
      out_.append("%!(NOVERB)");
      return false;
    }
    PrintVerb(d);
    return true;
  }

  void ReadFlags(Directive* d) {
    for (; pos_ < format_.size(); pos_++) {
      switch (format_[pos_]) {
        case '-':
          d->minus = true;
          break;
        case '0':
          // A '0' after '-' is ignored. Leading zeros are read as flags here, so "%08d" is the
          // zero flag and width 8.
          d->zero = !d->minus;
          break;
        case '+':
          d->plus = true;
          break;
        case ' ':
          d->space = true;
          break;
        case '#':
          d->sharp = true;
          break;
        default:
          // pos_ stays on the first character that is not a flag, where ReadWidth goes on.
          return;
      }
    }
  }

  void ReadWidth(Directive* d) {
    if (pos_ < format_.size() && format_[pos_] == '*') {
      pos_++;
      // An operand of the wrong kind is used up all the same: "%*d" with "a" and 7 gives
      // "%!(BADWIDTH)7".
      if (!IntFromArg(&d->width)) {
        d->width = -1;
        out_.append("%!(BADWIDTH)");
      } else if (d->width < 0) {  // a negative width from an operand aligns left
        // IntFromArg has limited the size to a million, so the negation cannot overflow.
        d->width = -d->width;
        d->minus = true;
        d->zero = false;
      }
    } else {
      ReadNumber(&d->width);
    }
  }

  // A '.' that ends the format is left to be read as the verb.
  void ReadPrecision(Directive* d) {
    if (pos_ + 1 >= format_.size() || format_[pos_] != '.') return;
    pos_++;
    if (format_[pos_] == '*') {
      pos_++;
      if (!IntFromArg(&d->prec) || d->prec < 0) {
        // Reset because IntFromArg has already stored a negative value when that is what was
        // refused.
        d->prec = -1;
        out_.append("%!(BADPREC)");
      }
    } else {
      // A '.' without digits means precision 0, since ReadNumber leaves the value alone when it
      // finds none.
      d->prec = 0;
      ReadNumber(&d->prec);
    }
  }

  // A number past a million ends the directive there, with the rest of the
  // format taken as part of it (which then has no verb), as Go does.
  void ReadNumber(int* v) {
    bool any = false;
    int x = 0;
    while (pos_ < format_.size() && format_[pos_] >= '0' && format_[pos_] <= '9') {
      // Tested before each further digit, so x never gets past 10000009 and cannot overflow an
      // int.
      if (x > kMaxNumber) {
        // With nothing left to read, PrintDirective finds no verb and writes "%!(NOVERB)".
        pos_ = format_.size();
        return;
      }
      x = x * 10 + (format_[pos_] - '0');
      pos_++;
      any = true;
    }
    if (any) *v = x;
  }

  // A "*" takes the width or precision from the next operand, which must be
  // an integer of at most a million in size.
  bool IntFromArg(int* v) {
    const FmtArg* a = NextArg();
    if (a == nullptr) return false;
    int64_t x;
    if (a->kind() == FmtArg::Kind::kInt) {
      x = a->i();
    } else if (a->kind() == FmtArg::Kind::kUint && a->u() <= kMaxNumber) {
      x = static_cast<int64_t>(a->u());
    } else {
      return false;
    }
    if (x > kMaxNumber || x < -kMaxNumber) return false;
    *v = static_cast<int>(x);
    return true;
  }

  // A verb is one rune; a multi-byte one is never a known verb.
  void PrintVerb(const Directive& d) {
    char32_t r;
    size_t len = DecodeRune(format_, pos_, &r);
    if (len == 0) len = 1;
    const std::string_view verb = format_.substr(pos_, len);
    pos_ += len;
    // Comes before NextArg because "%%" takes no operand. Flags and width read before it have no
    // effect.
    if (verb == "%") {
      out_.push_back('%');
      return;
    }
    const FmtArg* a = NextArg();
    if (a == nullptr) {
      out_.append("%!").append(verb).append("(MISSING)");
    } else if (len > 1) {
      // FormatOne takes a single char, so a multi-byte verb is reported here. An invalid byte has
      // length 1 and ends in FormatOne's default case.
      out_.append(BadVerb(verb, *a));
    } else {
      out_.append(FormatOne(verb[0], d, *a));
    }
  }

  void PrintExtra() {
    // Operands taken by "*" count as used; only those from next_arg_ on are listed.
    if (next_arg_ >= args_.size()) return;
    out_.append("%!(EXTRA ");
    for (size_t k = next_arg_; k < args_.size(); k++) {
      if (k > next_arg_) out_.append(", ");
      out_.append(TypedValue(args_[k]));
    }
    out_.append(")");
  }

  // Hands out each operand once, in order; nullptr when none is left.
  const FmtArg* NextArg() { return next_arg_ < args_.size() ? &args_[next_arg_++] : nullptr; }

  // The format and the operands are views, not copies, so both must outlive the Printer.
  const std::string_view format_;
  const std::span<const FmtArg> args_;
  size_t pos_ = 0;
  size_t next_arg_ = 0;
  std::string out_;
};

}  // namespace

std::string FmtArg::Default() const {
  switch (kind_) {
    case Kind::kStr:
      return s_;
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kFloat:
      return FloatG(f_);
    case Kind::kBool:
      return b_ ? "true" : "false";
  }
  // Reached only for a value outside the enum, as the switch covers each Kind.
  return s_;
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  return Printer(format, args).Print();
}

std::string SprintArgs(std::span<const FmtArg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); k++) {
    // The operands "a", 1, 2 give "a1 2". Errors and records are kStr and so count as texts.
    if (k > 0 && args[k].kind() != FmtArg::Kind::kStr && args[k - 1].kind() != FmtArg::Kind::kStr)
      out.push_back(' ');
    out.append(args[k].Default());
  }
  return out;
}

std::string SprintlnArgs(std::span<const FmtArg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); k++) {
    // Unlike SprintArgs, the blank goes in whatever the kinds are.
    if (k > 0) out.push_back(' ');
    out.append(args[k].Default());
  }
  out.push_back('\n');
  return out;
}

std::string GoQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    // Invalid bytes are escaped one by one, so 0xFF shows as \xff, while a real U+FFFD in the text
    // decodes normally and is kept.
    if (len == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i++;
      continue;
    }
    // Advances before the switch, whose cases `continue` the outer loop.
    i += len;
    switch (r) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      AppendRune(&out, r);
    } else if (r < 0x80) {
      // Control characters without a short escape of their own: 0x01 becomes \x01.
      out.append("\\x");
      out.push_back(hex[r >> 4]);
      out.push_back(hex[r & 15]);
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
    } else {
      out.append("\\U");
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ostrel
