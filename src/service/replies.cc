#include "service/replies.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>

#include "base/ascii.h"
#include "base/goformat.h"
#include "base/json_fields.h"
#include "base/term_text.h"
#include "base/utf8.h"

namespace ostrel {
namespace {

using Json = nlohmann::ordered_json;

// One field of a record: its JSON key and where its value goes.
struct Field {
  // The kind decides which type ptr is cast to, with no check at run time, so a table entry must
  // pair the kind with a member of exactly that type: int64_t, std::string, or a vector of
  // VaultInfo or ArchiveInfo.
  enum Kind { kInt, kStr, kVaults, kArchives };
  const char* key;
  Kind kind;
  void* ptr;
};

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

std::string NumberText(const Json& v) { return v.dump(); }

// Only numbers are quoted with their value. A RetCode of 1.5 in a ProxyMessage gives "json: cannot
// unmarshal number 1.5 into field ProxyMessage.RetCode of type int64"; a text there is named just
// "string".
Status Mismatch(const Json& v, std::string_view record, std::string_view field, std::string_view type) {
  std::string what = JsonTypeName(v);
  if (v.is_number()) what += " " + NumberText(v);
  return Status::Error("json: cannot unmarshal " + what + " into field " + std::string(record) + "." +
                       std::string(field) + " of type " + std::string(type));
}

const Field* FindField(std::span<const Field> fields, std::string_view key) {
  return FindJsonField(fields, key, [](const Field& f) { return f.key; });
}

// The parser stores a non-negative integer as unsigned, and is_number_integer() is true for that
// form too, so the first branch is left with the signed values.
Status DecodeInt(const Json& v, std::string_view record, std::string_view field, int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return Status::OK();
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The largest value taken is 9223372036854775807; one more is still a valid uint64_t but falls
    // through to the mismatch, as do fractions and texts.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return Status::OK();
    }
  }
  return Mismatch(v, record, field, "int64");
}

template <typename T>
Status DecodeList(const Json& v, std::string_view record, std::string_view field,
                  std::vector<T>* out, std::string_view elem_type);

Status DecodeFields(const Json& obj, std::string_view record, std::span<const Field> fields);

// Declared ahead because DecodeList calls them for its elements before their definitions appear.
std::vector<Field> FieldsOf(VaultInfo& m);
std::vector<Field> FieldsOf(ArchiveInfo& m);

Status DecodeValue(const Json& v, std::string_view record, const Field& f) {
  if (v.is_null()) return Status::OK();  // null leaves the field as it is
  switch (f.kind) {
    case Field::kInt:
      return DecodeInt(v, record, f.key, static_cast<int64_t*>(f.ptr));
    case Field::kStr:
      if (!v.is_string()) return Mismatch(v, record, f.key, "string");
      *static_cast<std::string*>(f.ptr) = v.get<std::string>();
      return Status::OK();
    case Field::kVaults:
      return DecodeList(v, record, f.key, static_cast<std::vector<VaultInfo>*>(f.ptr), "VaultInfo");
    case Field::kArchives:
      return DecodeList(v, record, f.key, static_cast<std::vector<ArchiveInfo>*>(f.ptr),
                        "ArchiveInfo");
  }
  return Status::OK();
}

// Replaces the list with one record per element. Unlike DecodeFields it stops at the first element
// that fails, leaving the later records at their defaults.
template <typename T>
Status DecodeList(const Json& v, std::string_view record, std::string_view field,
                  std::vector<T>* out, std::string_view elem_type) {
  if (!v.is_array()) return Mismatch(v, record, field, "[]" + std::string(elem_type));
  out->clear();
  // Sized in full before any element is read: the tables point into the elements, so the vector
  // must not grow during the loop. A null element keeps its place as a default record, so [null,
  // {...}] gives two.
  out->resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& e = v[i];
    if (e.is_null()) continue;
    if (!e.is_object()) return Mismatch(e, record, field, std::string(elem_type));
    std::vector<Field> fields = FieldsOf((*out)[i]);
    // The element type becomes the record name, so a bad Size inside DataSet is reported as
    // ArchiveInfo.Size and not under the outer reply.
    Status st = DecodeFields(e, elem_type, fields);
    if (!st.ok()) return st;
  }
  return Status::OK();
}

// Every key of `obj` in document order fills its field; the first mismatch is
// reported after the remaining keys are read, as the decoder keeps going.
Status DecodeFields(const Json& obj, std::string_view record, std::span<const Field> fields) {
  Status first;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Field* f = FindField(fields, it.key());
    if (f == nullptr) continue;
    Status st = DecodeValue(it.value(), record, *f);
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

// The same member has a different key in each header: ErrMsg is read from "Message" here and from
// "ErrMsg" in a ProxyMessage.
std::vector<Field> FieldsOf(CommonMessage& m) {
  return {{"RetCode", Field::kInt, &m.RetCode}, {"Message", Field::kStr, &m.ErrMsg}};
}
std::vector<Field> FieldsOf(ProxyMessage& m) {
  return {{"RetCode", Field::kInt, &m.RetCode},
          {"ErrMsg", Field::kStr, &m.ErrMsg},
          {"SessionId", Field::kStr, &m.SessionId}};
}
std::vector<Field> FieldsOf(VaultInfo& m) {
  return {{"VaultName", Field::kStr, &m.VaultName},
          {"VaultId", Field::kStr, &m.VaultId},
          {"CreateTime", Field::kInt, &m.CreateTime},
          {"ModifyTime", Field::kInt, &m.ModifyTime}};
}
std::vector<Field> FieldsOf(ArchiveInfo& m) {
  return {{"VaultName", Field::kStr, &m.VaultName},   {"ArchiveName", Field::kStr, &m.ArchiveName},
          {"Hash", Field::kStr, &m.Hash},             {"MimeType", Field::kStr, &m.MimeType},
          {"Size", Field::kInt, &m.Size},             {"CreateTime", Field::kInt, &m.CreateTime},
          {"ModifyTime", Field::kInt, &m.ModifyTime}};
}

// Header fields go first and the record's own after them; this order is also the order of the keys
// that ToJson writes.
std::vector<Field> Concat(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Field> FieldsOf(CreateVaultRetMessage& m) {
  // The casts choose the base records' overloads. Without them each call would pick this very
  // function and recurse without end.
  return Concat(FieldsOf(static_cast<CommonMessage&>(m)), FieldsOf(static_cast<VaultInfo&>(m)));
}
std::vector<Field> FieldsOf(DescribeVaultRetMessage& m) {
  return Concat(FieldsOf(static_cast<CommonMessage&>(m)), {{"DataSet", Field::kVaults, &m.DataSet}});
}
std::vector<Field> FieldsOf(MinitRetMessage& m) {
  return Concat(FieldsOf(static_cast<ProxyMessage&>(m)),
                {{"UploadId", Field::kStr, &m.UploadId},
                 {"BlkSize", Field::kInt, &m.BlkSize},
                 {"Vault", Field::kStr, &m.Vault}});
}
std::vector<Field> FieldsOf(FinishRetMessage& m) {
  return Concat(FieldsOf(static_cast<ProxyMessage&>(m)),
                {{"Etag", Field::kStr, &m.Etag},
                 {"Vault", Field::kStr, &m.Vault},
                 {"Archive", Field::kStr, &m.Archive},
                 {"ArchiveSize", Field::kInt, &m.ArchiveSize}});
}
std::vector<Field> FieldsOf(GetArchiveListRetMessage& m) {
  return Concat(FieldsOf(static_cast<ProxyMessage&>(m)),
                {{"VaultName", Field::kStr, &m.VaultName},
                 {"VaultId", Field::kStr, &m.VaultId},
                 {"NextMarker", Field::kStr, &m.NextMarker},
                 {"DataSet", Field::kArchives, &m.DataSet}});
}

// Thrown by the parser's callback to stop at a nesting too deep.
struct TooDeep {};

// Parses one JSON value, refusing a body over kMaxReplyBytes before reading
// it and stopping at the first value nested deeper than kMaxReplyDepth, so
// neither the text nor its nesting can make the tree large.
Status ParseBounded(std::string_view body, Json* j) {
  // Checked on the raw length, so an oversized body costs no parsing at all.
  if (static_cast<int64_t>(body.size()) > kMaxReplyBytes) {
    return Status::Error("a reply of " + std::to_string(body.size()) +
                         " bytes is longer than the " + std::to_string(kMaxReplyBytes) +
                         " bytes a reply may have");
  }
  // The outermost value has depth 0, so 256 nested levels are accepted and the start of the 257th
  // is refused. The callback throws because returning false would only drop that value and let the
  // parser read on.
  const Json::parser_callback_t depth_check = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxReplyDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    *j = Json::parse(body.begin(), body.end(), depth_check);
  } catch (const TooDeep&) {
    return Status::Error("the reply nests arrays and objects deeper than " +
                         std::to_string(kMaxReplyDepth) + " levels");
  } catch (const Json::exception& e) {
    // The reader's message quotes what it last read of the body.
    return Status::Error(TermSafe(e.what()));
  }
  return Status::OK();
}

// The private-use code points U+10FF00..U+10FFFF stand for the bytes 0x00..
// 0xff that are not UTF-8, while a reply that holds such bytes is parsed.
constexpr uint32_t kByteStandIn = 0x10ff00;

// `body` with each byte that is not part of valid UTF-8 replaced by its
// stand-in, so that the JSON reader takes it.
std::string WithStandIns(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 64);
  for (size_t i = 0; i < body.size();) {
    const size_t n = ValidUtf8(body.substr(i, 1)) ? 1 : 0;
    size_t len = n;
    if (len == 0) {
      // The longest valid sequence at i, if any (2 to 4 bytes).
      for (size_t k = 2; k <= 4 && len == 0 && i + k <= body.size(); ++k) {
        if (ValidUtf8(body.substr(i, k))) len = k;
      }
    }
    if (len > 0) {
      out.append(body.substr(i, len));
      i += len;
      continue;
    }
    const uint32_t cp = kByteStandIn + static_cast<uint8_t>(body[i]);
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    ++i;
  }
  return out;
}

// Each stand-in in the texts of `j` (keys aside) back to the byte it stands
// for.
void RestoreBytes(Json* j) {
  if (j->is_string()) {
    std::string& s = j->get_ref<std::string&>();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      // U+10FFxx is F4 8F BC..BF xx in UTF-8.
      if (i + 3 < s.size() && static_cast<uint8_t>(s[i]) == 0xf4 &&
          static_cast<uint8_t>(s[i + 1]) == 0x8f && (static_cast<uint8_t>(s[i + 2]) & 0xfc) == 0xbc) {
        out.push_back(static_cast<char>(((static_cast<uint8_t>(s[i + 2]) & 0x03) << 6) |
                                        (static_cast<uint8_t>(s[i + 3]) & 0x3f)));
        i += 3;
      } else {
        out.push_back(s[i]);
      }
    }
    s = std::move(out);
  } else if (j->is_structured()) {
    for (Json& e : *j) RestoreBytes(&e);
  }
}

Status Decode(std::string_view body, std::string_view record, std::span<const Field> fields) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return Status::Error("unexpected end of JSON input");
  Json j;
  if (ValidUtf8(body)) {
    if (Status st = ParseBounded(body, &j); !st.ok()) return st;
  } else {
    // A text that is not UTF-8 (an archive name a service stored as raw
    // bytes) is one bad field, not a reply that cannot be read: it is parsed
    // with stand-ins and decoded to the bytes sent, for the caller to judge
    // (a listing refuses that one entry). A text that holds one of the
    // stand-ins itself is read as the byte it stands for.
    if (Status st = ParseBounded(WithStandIns(body), &j); !st.ok()) return st;
    RestoreBytes(&j);
  }
  if (!j.is_object()) {
    return Status::Error(std::string("json: cannot unmarshal ") + JsonTypeName(j) +
                         " into a value of type " + std::string(record));
  }
  return DecodeFields(j, record, fields);
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A text of printable ASCII without escapes at body[*i] (the opening quote).
bool ReadPlainString(std::string_view body, size_t* i, std::string_view* out) {
  // The caller must have seen the quote at body[*i]. For "ab" starting at 0, *out becomes ab and
  // *i becomes 4, just past the closing quote. *out is a view into body, and on failure neither
  // output is changed.
  const size_t start = *i + 1;
  for (size_t j = start; j < body.size(); ++j) {
    const auto c = static_cast<unsigned char>(body[j]);
    if (c == '"') {
      *out = body.substr(start, j - start);
      *i = j + 1;
      return true;
    }
    // An escape would have to be translated, a raw control character is not valid in a JSON text,
    // and bytes from 0x80 up need a UTF-8 check; the full reader deals with all three.
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  return false;
}

// An integer of at most 18 digits (so it fits) at body[*i], with no
// fraction or exponent behind it.
bool ReadSmallInt(std::string_view body, size_t* i, int64_t* out) {
  // The largest 18-digit value, 999999999999999999, is below the int64_t limit, so neither the sum
  // nor the negation can overflow. A 19-digit number may still fit, and the full reader decides
  // that.
  size_t j = *i;
  const bool negative = j < body.size() && body[j] == '-';
  if (negative) ++j;
  const size_t first = j;
  int64_t v = 0;
  while (j < body.size() && body[j] >= '0' && body[j] <= '9') {
    if (j - first < 18) v = v * 10 + (body[j] - '0');  // past 18 digits it is refused below
    ++j;
  }
  const size_t digits = j - first;
  // "0" passes, but "-" has no digits and "07" has a leading zero, which JSON does not allow.
  if (digits == 0 || digits > 18 || (digits > 1 && body[first] == '0')) return false;
  if (j < body.size() && (body[j] == '.' || body[j] == 'e' || body[j] == 'E')) return false;
  *out = negative ? -v : v;
  *i = j;
  return true;
}

// The replies of the requests a transfer makes per file are small flat
// objects of texts and integers: they are read here in one pass, without
// building a tree. Anything else (an escape, a byte outside printable ASCII,
// a fraction, nesting, a repeated key, a value that does not fit its field,
// any fault) returns false before *fields' record is relied on, and the
// full reader decodes the body: its results and failure texts are the rule.
bool DecodeFlat(std::string_view body, std::span<const Field> fields) {
  // Refused here too, so that ParseBounded is the one to give the error text for the size.
  if (static_cast<int64_t>(body.size()) > kMaxReplyBytes) return false;
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < body.size() && IsJsonSpace(body[i])) ++i;
  };
  const auto at = [&](char c) { return i < body.size() && body[i] == c; };
  skip_space();
  if (!at('{')) return false;
  ++i;
  skip_space();
  // Keys seen, to leave a repeated key (whose last value counts, at the
  // place of its first) to the full reader.
  std::string_view seen[16];
  // The table of seen keys is fixed at 16, so a 17th key also sends the body to the full reader.
  // Keys are compared exactly: "Hash" and "hash" both pass and fill the same field, the later one
  // winning, as in DecodeFields.
  size_t nseen = 0;
  if (at('}')) {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      if (!at('"') || !ReadPlainString(body, &i, &key)) return false;
      if (nseen == std::size(seen) || std::find(seen, seen + nseen, key) != seen + nseen) return false;
      seen[nseen++] = key;
      skip_space();
      if (!at(':')) return false;
      ++i;
      skip_space();
      // An unknown key gives null here, yet its value is still read below, so that it is checked
      // and stepped over.
      const Field* f = FindField(fields, key);
      if (at('"')) {
        std::string_view v;
        if (!ReadPlainString(body, &i, &v)) return false;
        if (f != nullptr) {
          // A value of the wrong kind is not reported from here; the full reader meets it again
          // and words the mismatch.
          if (f->kind != Field::kStr) return false;
          static_cast<std::string*>(f->ptr)->assign(v);
        }
      } else if (at('-') || (i < body.size() && body[i] >= '0' && body[i] <= '9')) {
        int64_t v = 0;
        if (!ReadSmallInt(body, &i, &v)) return false;
        if (f != nullptr) {
          if (f->kind != Field::kInt) return false;
          *static_cast<int64_t*>(f->ptr) = v;
        }
      } else if (body.substr(i, 4) == "null") {
        i += 4;  // leaves the field as it is
      } else {
        return false;
      }
      skip_space();
      // After a comma the loop demands a quote again, so {"RetCode":0,} is refused.
      if (at(',')) {
        ++i;
        skip_space();
        continue;
      }
      if (!at('}')) return false;
      ++i;
      break;
    }
  }
  skip_space();
  // Only white space may follow the closing brace; any other byte makes the whole fast read fail.
  return i == body.size();
}

// DecodeFlat may have set some fields before it gives up, so it works on a copy. The full reader
// then starts from *out as the caller passed it, with nothing left over from the failed attempt.
template <typename T>
Status DecodeRecord(std::string_view body, std::string_view record, T* out) {
  T flat = *out;
  Status st;
  if (DecodeFlat(body, FieldsOf(flat))) {
    *out = std::move(flat);
  } else {
    std::vector<Field> fields = FieldsOf(*out);
    // Here the table points into *out itself, so fields read before a failure stay set.
    st = Decode(body, record, fields);
  }
  // A reply's message is only ever shown: it is kept terminal-safe from here.
  if constexpr (std::is_base_of_v<CommonMessage, T> || std::is_base_of_v<ProxyMessage, T>) {
    // Runs after a failed decode as well, because ErrMsg may have been filled before the value
    // that did not fit. Both ways of decoding pass through here.
    out->ErrMsg = TermSafe(out->ErrMsg);
  }
  return st;
}

// Declared ahead because the two helpers below call it for list elements, while it calls them for
// lists.
Json ToJson(std::span<const Field> fields);

Json VaultJson(const VaultInfo& v) {
  // FieldsOf needs a mutable record, so the const element is copied first.
  VaultInfo c = v;
  return ToJson(FieldsOf(c));
}
Json ArchiveJson(const ArchiveInfo& a) {
  ArchiveInfo c = a;
  return ToJson(FieldsOf(c));
}

// The ordered JSON type keeps keys as they are inserted, so the text follows the table. No field
// is left out: zeros and empty texts are written, and an empty list becomes [].
Json ToJson(std::span<const Field> fields) {
  Json j = Json::object();
  for (const Field& f : fields) {
    switch (f.kind) {
      case Field::kInt: j[f.key] = *static_cast<const int64_t*>(f.ptr); break;
      case Field::kStr: j[f.key] = *static_cast<const std::string*>(f.ptr); break;
      case Field::kVaults: {
        Json list = Json::array();
        for (const VaultInfo& v : *static_cast<const std::vector<VaultInfo>*>(f.ptr)) {
          list.push_back(VaultJson(v));
        }
        j[f.key] = std::move(list);
        break;
      }
      case Field::kArchives: {
        Json list = Json::array();
        for (const ArchiveInfo& a : *static_cast<const std::vector<ArchiveInfo>*>(f.ptr)) {
          list.push_back(ArchiveJson(a));
        }
        j[f.key] = std::move(list);
        break;
      }
    }
  }
  return j;
}

// The text is compact, on one line: a zeroed CommonMessage gives {"RetCode":0,"Message":""}.
template <typename T>
std::string Encode(const T& m) {
  T copy = m;  // FieldsOf takes a mutable record; encoding only reads it
  std::vector<Field> fields = FieldsOf(copy);
  // Invalid UTF-8 in a text is replaced rather than thrown on.
  return ToJson(fields).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string VaultInfo::String() const {
  // DecodeRecord cleans only ErrMsg, so these texts may still hold raw bytes from a reply and are
  // escaped at this point.
  return Sprintf("{\n\tVaultName:  %s\n\tVaultId:    %s\n\tCreated:     %d\n\tModified:    %d\n",
                 TermSafe(VaultName), TermSafe(VaultId), CreateTime, ModifyTime);
}

std::string ArchiveInfo::String() const {
  return Sprintf(
      "{\n\tVaultName:    %s\n\tKey:          %s\n\tHash:         %s\n\tMimeType:     %s\n"
      "\tSize:         %d\n\tCreated:      %d\n\tModified:     %d\n}\n",
      TermSafe(VaultName), TermSafe(ArchiveName), TermSafe(Hash), TermSafe(MimeType), Size,
      CreateTime, ModifyTime);
}

// The name passed along is used only in failure texts; the fields come from the FieldsOf overload
// for the type.
Status DecodeReply(std::string_view b, CommonMessage* o) { return DecodeRecord(b, "CommonMessage", o); }
Status DecodeReply(std::string_view b, ProxyMessage* o) { return DecodeRecord(b, "ProxyMessage", o); }
Status DecodeReply(std::string_view b, VaultInfo* o) { return DecodeRecord(b, "VaultInfo", o); }
Status DecodeReply(std::string_view b, ArchiveInfo* o) { return DecodeRecord(b, "ArchiveInfo", o); }
Status DecodeReply(std::string_view b, CreateVaultRetMessage* o) {
  return DecodeRecord(b, "CreateVaultRetMessage", o);
}
// This reply adds no fields to its header, so it is decoded as the header, while failures still
// name the real record. The header-only proxy replies below do the same.
Status DecodeReply(std::string_view b, DeleteVaultRetMessage* o) {
  return DecodeRecord(b, "DeleteVaultRetMessage", static_cast<CommonMessage*>(o));
}
Status DecodeReply(std::string_view b, DescribeVaultRetMessage* o) {
  return DecodeRecord(b, "DescribeVaultRetMessage", o);
}
Status DecodeReply(std::string_view b, ActivateArchiveRetMessage* o) {
  return DecodeRecord(b, "ActivateArchiveRetMessage", static_cast<ProxyMessage*>(o));
}
Status DecodeReply(std::string_view b, DeleteArchiveRetMessage* o) {
  return DecodeRecord(b, "DeleteArchiveRetMessage", static_cast<ProxyMessage*>(o));
}
Status DecodeReply(std::string_view b, DownloadRetMessage* o) {
  return DecodeRecord(b, "DownloadRetMessage", static_cast<ProxyMessage*>(o));
}
Status DecodeReply(std::string_view b, PutArchiveRetMessage* o) {
  return DecodeRecord(b, "PutArchiveRetMessage", static_cast<ProxyMessage*>(o));
}
Status DecodeReply(std::string_view b, MultiUploadRetMessage* o) {
  return DecodeRecord(b, "MultiUploadRetMessage", static_cast<ProxyMessage*>(o));
}
Status DecodeReply(std::string_view b, MinitRetMessage* o) { return DecodeRecord(b, "MinitRetMessage", o); }
Status DecodeReply(std::string_view b, FinishRetMessage* o) {
  return DecodeRecord(b, "FinishRetMessage", o);
}
Status DecodeReply(std::string_view b, GetArchiveListRetMessage* o) {
  return DecodeRecord(b, "GetArchiveListRetMessage", o);
}

// A body that is too long, too deeply nested or not JSON causes no error here; its first bytes are
// shown instead. The same happens when the object has no usable message, so {} gives "status 500:
// {}" for status 500.
std::string ReplyFailureText(int status, std::string_view body) {
  std::string message;
  Json j;
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos && ParseBounded(body, &j).ok() &&
      j.is_object()) {
    // The outer loop sets the priority: every member is tried as ErrMsg before any is tried as
    // Message, whatever their order in the body. {"Message":"a","errmsg":"b"} gives b. Empty texts
    // and values that are not texts are passed over.
    for (const char* key : {"ErrMsg", "Message"}) {
      for (auto it = j.begin(); it != j.end() && message.empty(); ++it) {
        if (EqualFold(it.key(), key) && it.value().is_string()) message = it.value().get<std::string>();
      }
    }
  }
  std::string out = "status " + std::to_string(status) + ": ";
  if (!message.empty()) {
    AppendTermSafe(&out, message);
  } else if (body.empty()) {
    out += "an empty body";
  } else {
    // The limit of 200 counts the body's own bytes, before escaping. A message found above is not
    // cut.
    AppendTermSafe(&out, body.substr(0, 200));
  }
  return out;
}

std::string ReplyJSON(const CommonMessage& m) { return Encode(m); }
std::string ReplyJSON(const ProxyMessage& m) { return Encode(m); }
std::string ReplyJSON(const VaultInfo& m) { return Encode(m); }
std::string ReplyJSON(const ArchiveInfo& m) { return Encode(m); }
// Needs its own overload: the record derives from both CommonMessage and VaultInfo, so a call
// would otherwise be ambiguous.
std::string ReplyJSON(const CreateVaultRetMessage& m) { return Encode(m); }
std::string ReplyJSON(const DeleteVaultRetMessage& m) { return Encode(static_cast<const CommonMessage&>(m)); }
// Without this overload the call would bind to the CommonMessage one and DataSet would be dropped
// without a word; the same holds for the records below and their ProxyMessage header.
std::string ReplyJSON(const DescribeVaultRetMessage& m) { return Encode(m); }
std::string ReplyJSON(const MinitRetMessage& m) { return Encode(m); }
std::string ReplyJSON(const FinishRetMessage& m) { return Encode(m); }
std::string ReplyJSON(const GetArchiveListRetMessage& m) { return Encode(m); }

}  // namespace ostrel
