/*
 * Converts the two resume record types to and from the JSON text kept as database values. Encoding
 * an upload record first tries a direct writer and falls back to the JSON library; a download
 * record uses the library at once. Decoding parses the text, then passes each known member to a
 * helper that sets one field or returns an error. The functions share no state.
 */
#include "state/records.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_fields.h"

namespace ostrel {
namespace {

using ojson = nlohmann::ordered_json;

// Compact, keys in insertion order; bytes that are not UTF-8 become U+FFFD
// so the value always parses again.
std::string Dump(const ojson& j) {
  // The default handler would throw on bytes that are not UTF-8. Replacement loses those bytes, so
  // a record key is Base64 text before it gets here.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The field a JSON key names (base/json_fields.h).
int FieldIndex(std::string_view key, std::initializer_list<std::string_view> fields) {
  return JsonFieldIndex(fields, key, [](std::string_view f) { return f; });
}

// A number found under Vault gives "cannot decode JSON number into Vault (string)".
Status TypeError(std::string_view field, std::string_view want, const ojson& v) {
  return Status::Error("cannot decode JSON " + std::string(v.type_name()) + " into " +
                       std::string(field) + " (" + std::string(want) + ")");
}

// Null leaves *out as it was, whereas DecodeKey and the list decoders clear their target.
Status DecodeString(std::string_view field, const ojson& v, std::string* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_string()) return TypeError(field, "string", v);
  *out = v.get<std::string>();
  return Status::OK();
}

Status DecodeKey(const ojson& v, std::string* out) {
  if (v.is_null()) {
    out->clear();
    return Status::OK();
  }
  if (!v.is_string()) return TypeError("Recordkey", "Base64 string", v);
  std::string bytes;
  // Decoded into a local, so bad Base64 leaves *out untouched.
  if (!Base64StdDecode(v.get_ref<const std::string&>(), &bytes)) {
    return Status::Error("illegal Base64 data in Recordkey");
  }
  *out = std::move(bytes);
  return Status::OK();
}

Status DecodeStrings(std::string_view field, const ojson& v,
                     std::optional<std::vector<std::string>>* out) {
  // Null means no list, which is distinct from an empty array; the encoders write the two back as
  // null and [].
  if (v.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!v.is_array()) return TypeError(field, "array of strings", v);
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const ojson& e : v) {
    // A null element becomes an empty string, so later elements keep their positions.
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return TypeError(field, "array of strings", e);
    }
  }
  *out = std::move(list);
  return Status::OK();
}

Status DecodeInts(std::string_view field, const ojson& v,
                  std::optional<std::vector<int64_t>>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!v.is_array()) return TypeError(field, "array of integers", v);
  std::vector<int64_t> list;
  list.reserve(v.size());
  for (const ojson& e : v) {
    if (e.is_null()) {
      list.push_back(0);
    } else if (e.is_number_integer() && !e.is_number_unsigned()) {
      list.push_back(e.get<int64_t>());
    } else if (e.is_number_unsigned()) {
      uint64_t u = e.get<uint64_t>();
      // 9223372036854775807 still fits; one more would turn negative in the cast, so it is
      // refused.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Status::Error("number " + e.dump() + " overflows " + std::string(field));
      }
      list.push_back(static_cast<int64_t>(u));
    } else {
      return TypeError(field, "array of integers", e);
    }
  }
  *out = std::move(list);
  return Status::OK();
}

// Parses `json` into an object (or null); other values fail.
Status ParseObject(std::string_view json, ojson* j) {
  // The parser throws on malformed or empty text; callers get a Status instead.
  try {
    *j = ojson::parse(json.begin(), json.end());
  } catch (const ojson::exception& e) {
    return Status::Error(e.what());
  }
  if (!j->is_object() && !j->is_null()) {
    return Status::Error("cannot decode JSON " + std::string(j->type_name()) + " into a record");
  }
  return Status::OK();
}

// Appends `s` as a JSON string when every byte is printable ASCII, escaped as
// Dump escapes it; false (nothing appended) for any other byte, which Dump
// must handle (control bytes, UTF-8, bytes that are not UTF-8).
bool AppendPlainString(std::string_view s, std::string* out) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    if (c < 0x20 || c > 0x7e) return false;
  }
  out->push_back('"');
  for (size_t at = 0; at < s.size();) {
    // npos is the largest value, so min picks the nearer match, or npos when neither is left. For
    // a"b the first pass appends a and \", the second appends b and stops.
    const size_t quote = std::min(s.find('"', at), s.find('\\', at));
    out->append(s.substr(at, quote - at));
    if (quote == std::string_view::npos) break;
    out->push_back('\\');
    out->push_back(s[quote]);
    at = quote + 1;
  }
  out->push_back('"');
  return true;
}

// The stored form of an upload record written directly, byte for byte what
// Dump makes of it; false when a text needs Dump's own escapes. A directory
// of small files writes one record per file.
bool EncodePlain(const mputUploadRecord& rec, std::string* out) {
  // Only an estimate to avoid regrowth; Base64 turns 3 bytes into 4.
  out->reserve(96 + rec.UploadId.size() + rec.Vault.size() + rec.Archive.size() +
               rec.Recordkey.size() * 4 / 3 + (rec.Etags ? rec.Etags->size() * 48 : 0));
  // Names and their order must match the fallback in EncodeRecord, or the stored form would depend
  // on the record's text.
  out->append("{\"UploadId\":");
  if (!AppendPlainString(rec.UploadId, out)) return false;
  out->append(",\"Vault\":");
  if (!AppendPlainString(rec.Vault, out)) return false;
  out->append(",\"Archive\":");
  if (!AppendPlainString(rec.Archive, out)) return false;
  out->append(",\"Etags\":");
  if (!rec.Etags) {
    out->append("null");
  } else {
    out->push_back('[');
    for (size_t i = 0; i < rec.Etags->size(); ++i) {
      if (i > 0) out->push_back(',');
      if (!AppendPlainString((*rec.Etags)[i], out)) return false;
    }
    out->push_back(']');
  }
  out->append(",\"Recordkey\":");
  if (!AppendPlainString(Base64Std(rec.Recordkey), out)) return false;
  out->push_back('}');
  return true;
}

}  // namespace

std::string EncodeRecord(const mputUploadRecord& rec) {
  // A refused attempt may leave partial text in plain; it is dropped and the record encoded anew.
  if (std::string plain; EncodePlain(rec, &plain)) return plain;
  ojson j = ojson::object();
  j["UploadId"] = rec.UploadId;
  j["Vault"] = rec.Vault;
  j["Archive"] = rec.Archive;
  j["Etags"] = rec.Etags ? ojson(*rec.Etags) : ojson(nullptr);
  j["Recordkey"] = Base64Std(rec.Recordkey);
  return Dump(j);
}

std::string EncodeRecord(const MDownloadRecord& rec) {
  ojson j = ojson::object();
  j["Vault"] = rec.Vault;
  j["Archive"] = rec.Archive;
  j["BlockList"] = rec.BlockList ? ojson(*rec.BlockList) : ojson(nullptr);
  j["Recordkey"] = Base64Std(rec.Recordkey);
  return Dump(j);
}

// Members that are absent, and a JSON null as the whole value, leave *rec's fields alone, so
// values the caller set beforehand survive. On an error, fields decoded earlier in the loop stay
// changed.
Status DecodeRecord(std::string_view json, mputUploadRecord* rec) {
  ojson j;
  Status st = ParseObject(json, &j);
  if (!st.ok() || j.is_null()) return st;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The index is the name's position in this list, so list and case labels must change together.
    // Unknown names are skipped.
    switch (FieldIndex(it.key(), {"UploadId", "Vault", "Archive", "Etags", "Recordkey"})) {
      case 0: st = DecodeString("UploadId", *it, &rec->UploadId); break;
      case 1: st = DecodeString("Vault", *it, &rec->Vault); break;
      case 2: st = DecodeString("Archive", *it, &rec->Archive); break;
      case 3: st = DecodeStrings("Etags", *it, &rec->Etags); break;
      case 4: st = DecodeKey(*it, &rec->Recordkey); break;
      default: break;
    }
    if (!st.ok()) return st;
  }
  return Status::OK();
}

// Merges into *rec as the upload overload does, with its own name list and numbering: index 2 is
// BlockList here.
Status DecodeRecord(std::string_view json, MDownloadRecord* rec) {
  ojson j;
  Status st = ParseObject(json, &j);
  if (!st.ok() || j.is_null()) return st;
  for (auto it = j.begin(); it != j.end(); ++it) {
    switch (FieldIndex(it.key(), {"Vault", "Archive", "BlockList", "Recordkey"})) {
      case 0: st = DecodeString("Vault", *it, &rec->Vault); break;
      case 1: st = DecodeString("Archive", *it, &rec->Archive); break;
      case 2: st = DecodeInts("BlockList", *it, &rec->BlockList); break;
      case 3: st = DecodeKey(*it, &rec->Recordkey); break;
      default: break;
    }
    if (!st.ok()) return st;
  }
  return Status::OK();
}

}  // namespace ostrel
