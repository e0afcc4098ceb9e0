/*
 * Turns snapshots into manifest text and back, one JSON object per line with the header first, and
 * keeps manifests in a cache on disk. The encoders fill an ordered object that Dump prints as one
 * line; the decoders pass a line through ParseObject, check it key by key with Fields and assign
 * the caller's struct after the last check has passed. DecodeManifest splits a whole text, hands
 * entries on as it goes and at the end compares their number with the header's count. The naming
 * helpers build snapshot ids, archive names and cache paths, and the cache functions all get their
 * path from SnapshotCachePath, which puts a name with an unexpected shape through StateName.
 */
#include "backup/manifest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/json_lines.h"
#include "base/make_dirs.h"
#include "base/path.h"
#include "base/syserror.h"
#include "base/utf8.h"
#include "state/appdir.h"

namespace ostrel {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Texts that need not round-trip (host, user and group names, tags, source
// paths in the header) are written with each bad byte replaced, as JSON can
// only carry Unicode; paths and targets of entries never take this road.
std::string Dump(const ojson& j) {
  // An indent of -1 prints the object on one line, and JSON escapes line breaks inside strings, so
  // the '\n' appended below is the sole one. DecodeManifest relies on that when it splits the
  // text. Without the replace handler, dump would throw on a byte that is not UTF-8.
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::string_view StripNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// The value checks of one decoded line; each names its key.
class Fields {
 public:
  // Keeps a reference and a pointer, not copies: the object and the text must outlive this. The
  // decoders meet this with a local json and a constant string.
  Fields(const json& obj, const char* what) : obj_(obj), what_(what) {}

  bool Has(const char* key) const { return obj_.contains(key); }

  // *out is written after the type check has passed, as in Bool, Int and Count, so a failure
  // leaves it as it was. Strings differs: it clears the list first and may leave part of it
  // behind.
  Status Str(const char* key, std::string* out) const {
    const auto it = obj_.find(key);
    if (it == obj_.end()) return Missing(key);
    if (!it->is_string()) return Wrong(key, "must be a string");
    *out = it->get<std::string>();
    return Status::OK();
  }
  Status Bool(const char* key, bool* out) const {
    const auto it = obj_.find(key);
    if (it == obj_.end()) return Missing(key);
    if (!it->is_boolean()) return Wrong(key, "must be true or false");
    *out = it->get<bool>();
    return Status::OK();
  }
  // An integer in [lo, hi]; a JSON number with a fraction or exponent is not
  // one.
  Status Int(const char* key, int64_t lo, int64_t hi, int64_t* out) const {
    const auto it = obj_.find(key);
    if (it == obj_.end()) return Missing(key);
    bool ok = false;
    int64_t v = 0;
    // The unsigned case must come first, because is_number_integer is true for unsigned values
    // too. The parser holds non-negative integers as unsigned, so 9223372036854775808 arrives here
    // and is refused before its cast, which would come out negative, can count. -5 takes the
    // second branch; 1.0 and 1e3 are floating point, take neither and leave ok false.
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      ok = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      v = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
      ok = true;
      v = it->get<int64_t>();
    }
    if (!ok || v < lo || v > hi) {
      return Wrong(key, "must be an integer in " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    *out = v;
    return Status::OK();
  }
  Status Count(const char* key, uint64_t* out) const {
    const auto it = obj_.find(key);
    if (it == obj_.end()) return Missing(key);
    // The second half admits an integer held as signed whose value is not negative, such as a
    // literal -0. -1 and 1.0 fail both halves.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
      return Wrong(key, "must be a non-negative integer");
    }
    *out = it->get<uint64_t>();
    return Status::OK();
  }
  Status Strings(const char* key, std::vector<std::string>* out) const {
    const auto it = obj_.find(key);
    if (it == obj_.end()) return Missing(key);
    if (!it->is_array()) return Wrong(key, "must be an array of strings");
    out->clear();
    for (const auto& v : *it) {
      if (!v.is_string()) return Wrong(key, "must be an array of strings");
      out->push_back(v.get<std::string>());
    }
    return Status::OK();
  }
  // The raw bytes of `key`, or of `key`_b64 in Base64; exactly one of them.
  Status Bytes(const char* key, std::string* out) const {
    const std::string b64_key = std::string(key) + "_b64";
    const bool plain = Has(key), b64 = Has(b64_key.c_str());
    // Two spellings could disagree, and picking one would hide that. The message continues the
    // quoted key: "path" and "path_b64" must not both be given.
    if (plain && b64) return Wrong(key, "and \"" + b64_key + "\" must not both be given");
    if (plain) return Str(key, out);
    if (!b64) return Missing(key);
    std::string text;
    Status st = Str(b64_key.c_str(), &text);
    if (!st.ok()) return st;
    if (!Base64StdDecode(text, out)) return Wrong(b64_key.c_str(), "is not standard Base64");
    return Status::OK();
  }

  // Public so that the decoders can report their own value checks in the same form, for instance:
  // manifest entry: "mode" must be an integer in 0..4095.
  Status Wrong(const char* key, const std::string& why) const {
    return Status::Error(std::string(what_) + ": \"" + key + "\" " + why);
  }

 private:
  Status Missing(const char* key) const {
    return Status::Error(std::string(what_) + ": \"" + key + "\" is missing");
  }

  const json& obj_;
  const char* what_;
};

// The final false passed to json::parse keeps it from throwing: bad text gives a discarded value,
// which has to be tested for before anything else. Valid JSON that is an array or a number is
// refused as well, since Fields looks its values up by key.
Status ParseObject(std::string_view line, const char* what, json* out) {
  line = StripNewline(line);
  *out = json::parse(line.begin(), line.end(), nullptr, false);
  if (out->is_discarded()) return Status::Error(std::string(what) + ": not valid JSON");
  if (!out->is_object()) return Status::Error(std::string(what) + ": not a JSON object");
  return Status::OK();
}

// A path below a snapshot's root: "." alone, or non-empty elements joined by
// '/', none "." or "..", no NUL, not absolute.
bool IsEntryPath(std::string_view p) {
  if (p == ".") return true;
  // A NUL would cut the path short in any system call that takes a C string, so the checked path
  // and the used one would differ.
  if (p.empty() || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = p.find('/', start);
    const std::string_view elem =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty element covers several cases at once: "/a" has one in front, "a/" at the end and
    // "a//b" in the middle. "a/b" runs twice, first with "a" and start moved to 2, then with "b",
    // where no slash is left and the path is accepted.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Keeps bytes exact where Dump would replace them: the two bytes 61 ff are not UTF-8, so as a path
// they become "path_b64":"Yf8=". Fields::Bytes reads either form back.
void PutBytes(ojson* j, const char* key, const std::string& bytes) {
  if (ValidUtf8(bytes)) {
    (*j)[key] = bytes;
  } else {
    (*j)[std::string(key) + "_b64"] = Base64Std(bytes);
  }
}

// True for an empty text; IsSnapshotId checks the length first, so its pieces are not empty.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A name the cache may use as one path element as it is.
bool IsPlainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= kMaxNameElement;
}

}  // namespace

// These words are part of the stored format: DecodeEntry compares against the same ones, so a new
// type needs a case in both places. A value outside the enumerators falls through to "file".
const char* EntryTypeName(EntryType type) {
  switch (type) {
    case EntryType::kFile:
      return "file";
    case EntryType::kDir:
      return "dir";
    case EntryType::kSymlink:
      return "symlink";
    case EntryType::kHardlink:
      return "hardlink";
    case EntryType::kFifo:
      return "fifo";
  }
  return "file";
}

// Adds to what the object already holds, and ordered_json keeps insertion order, so in a header
// these keys follow "format" and "version". "unreadable" and "encryption" are not part of the
// summary; EncodeHeader adds them itself.
void PutSnapshotSummary(const SnapshotHeader& h, ojson* j) {
  (*j)["id"] = h.id;
  (*j)["time"] = h.time;
  (*j)["time_ns"] = h.time_ns;
  (*j)["host"] = h.host;
  (*j)["user"] = h.user;
  (*j)["paths"] = h.paths;
  (*j)["tags"] = h.tags;
  (*j)["complete"] = h.complete;
  (*j)["entries"] = h.entries;
  (*j)["files"] = h.files;
  (*j)["dirs"] = h.dirs;
  (*j)["bytes"] = h.bytes;
}

// h.entries must already be the final number of entry lines, as DecodeManifest refuses a manifest
// whose count differs.
std::string EncodeHeader(const SnapshotHeader& h) {
  ojson j;
  j["format"] = kManifestFormat;
  j["version"] = h.version;
  PutSnapshotSummary(h, &j);
  j["unreadable"] = h.unreadable;
  // Zero is expressed by leaving the key out. DecodeHeader accepts no value but 1 when the key is
  // present, so a written 0 would make the manifest unreadable.
  if (h.encryption != 0) j["encryption"] = h.encryption;
  return Dump(j);
}

std::string EncodeEntry(const SnapshotEntry& e) {
  ojson j;
  PutBytes(&j, "path", e.path);
  j["type"] = EntryTypeName(e.type);
  // Must hold permission bits alone. A raw st_mode such as 0100644 is 33188, beyond the 07777
  // (4095) that DecodeEntry accepts.
  j["mode"] = e.mode;
  j["uid"] = e.uid;
  j["gid"] = e.gid;
  j["user"] = e.user;
  j["group"] = e.group;
  j["mtime_ns"] = e.mtime_ns;
  if (e.type == EntryType::kFile) {
    j["size"] = e.size;
    // An empty file has no content to name, and DecodeEntry refuses an "etag" beside size 0.
    // "stored_etag" follows the same condition and is left out when empty.
    if (e.size > 0) j["etag"] = e.etag;
    if (e.size > 0 && !e.stored_etag.empty()) j["stored_etag"] = e.stored_etag;
  }
  if (e.type == EntryType::kSymlink || e.type == EntryType::kHardlink) {
    PutBytes(&j, "target", e.target);
  }
  if (e.type == EntryType::kFile && e.sparse) j["sparse"] = true;
  return Dump(j);
}

Status DecodeHeader(std::string_view line, SnapshotHeader* h) {
  constexpr const char* kWhat = "manifest header";
  json obj;
  Status st = ParseObject(line, kWhat, &obj);
  if (!st.ok()) return st;
  const Fields f(obj, kWhat);
  std::string format;
  if (!(st = f.Str("format", &format)).ok()) return st;
  // Format and version are judged before the other keys, so a manifest from a newer program is
  // reported as such and not as one with a missing or wrong field.
  if (format != kManifestFormat) {
    return f.Wrong("format", std::string("must be \"") + kManifestFormat + "\"");
  }
  int64_t version = 0;
  // The upper bound keeps the later cast to int from losing bits, while still letting a too new
  // version through to its own message below.
  if (!(st = f.Int("version", 1, std::numeric_limits<int32_t>::max(), &version)).ok()) return st;
  if (version > kManifestVersion) {
    return Status::Error(std::string(kWhat) + ": version " + std::to_string(version) +
                         " is newer than this program reads (" + std::to_string(kManifestVersion) +
                         ")");
  }
  SnapshotHeader out;
  out.version = static_cast<int>(version);
  if (!(st = f.Str("id", &out.id)).ok()) return st;
  if (!IsSnapshotId(out.id)) return f.Wrong("id", "is not a snapshot id");
  if (!(st = f.Str("time", &out.time)).ok()) return st;
  if (!(st = f.Int("time_ns", std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max(), &out.time_ns))
           .ok()) {
    return st;
  }
  if (!(st = f.Str("host", &out.host)).ok()) return st;
  if (!(st = f.Str("user", &out.user)).ok()) return st;
  if (!(st = f.Strings("paths", &out.paths)).ok()) return st;
  if (!(st = f.Strings("tags", &out.tags)).ok()) return st;
  if (!(st = f.Bool("complete", &out.complete)).ok()) return st;
  // Of these totals, DecodeManifest compares "entries" with what it finds; the others are taken as
  // the header gives them.
  if (!(st = f.Count("entries", &out.entries)).ok()) return st;
  if (!(st = f.Count("files", &out.files)).ok()) return st;
  if (!(st = f.Count("dirs", &out.dirs)).ok()) return st;
  if (!(st = f.Count("bytes", &out.bytes)).ok()) return st;
  if (!(st = f.Count("unreadable", &out.unreadable)).ok()) return st;
  if (f.Has("encryption")) {
    int64_t enc = 0;
    // The range 1..1 admits a single value, so a manifest with another encryption number is
    // refused and not read as if it were plain.
    if (!(st = f.Int("encryption", 1, 1, &enc)).ok()) return st;
    out.encryption = static_cast<int>(enc);
  }
  *h = std::move(out);
  return Status::OK();
}

// Keys that are not asked for are ignored, among them those that belong to another type, such as
// "size" on a directory. A new key that older programs must not overlook therefore needs a higher
// manifest version.
Status DecodeEntry(std::string_view line, SnapshotEntry* e) {
  constexpr const char* kWhat = "manifest entry";
  json obj;
  Status st = ParseObject(line, kWhat, &obj);
  if (!st.ok()) return st;
  const Fields f(obj, kWhat);
  SnapshotEntry out;
  if (!(st = f.Bytes("path", &out.path)).ok()) return st;
  if (!IsEntryPath(out.path)) return f.Wrong("path", "is not a relative path below the root");
  std::string type;
  if (!(st = f.Str("type", &type)).ok()) return st;
  if (type == "file") {
    out.type = EntryType::kFile;
  } else if (type == "dir") {
    out.type = EntryType::kDir;
  } else if (type == "symlink") {
    out.type = EntryType::kSymlink;
  } else if (type == "hardlink") {
    out.type = EntryType::kHardlink;
  } else if (type == "fifo") {
    out.type = EntryType::kFifo;
  } else {
    return f.Wrong("type", "is not one of file, dir, symlink, hardlink, fifo");
  }
  int64_t v = 0;
  // 07777 covers the nine permission bits plus setuid, setgid and sticky. v is reused for uid and
  // gid, so each value is copied out before the next call; their bound of 4294967295 makes the
  // casts to 32 bits exact.
  if (!(st = f.Int("mode", 0, 07777, &v)).ok()) return st;
  out.mode = static_cast<uint32_t>(v);
  if (!(st = f.Int("uid", 0, std::numeric_limits<uint32_t>::max(), &v)).ok()) return st;
  out.uid = static_cast<uint32_t>(v);
  if (!(st = f.Int("gid", 0, std::numeric_limits<uint32_t>::max(), &v)).ok()) return st;
  out.gid = static_cast<uint32_t>(v);
  if (!(st = f.Str("user", &out.user)).ok()) return st;
  if (!(st = f.Str("group", &out.group)).ok()) return st;
  if (!(st = f.Int("mtime_ns", std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max(), &out.mtime_ns))
           .ok()) {
    return st;
  }
  if (out.type == EntryType::kFile) {
    if (!(st = f.Count("size", &out.size)).ok()) return st;
    // Count allows the full unsigned range, but file sizes and offsets are signed 64-bit numbers,
    // so anything above 9223372036854775807 is refused here.
    if (out.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return f.Wrong("size", "is beyond any file's size");
    }
    if (out.size > 0) {
      if (!(st = f.Str("etag", &out.etag)).ok()) return st;
      if (!IsEtagText(out.etag)) return f.Wrong("etag", "is not a content ETag");
      if (f.Has("stored_etag")) {
        if (!(st = f.Str("stored_etag", &out.stored_etag)).ok()) return st;
        if (!IsEtagText(out.stored_etag)) return f.Wrong("stored_etag", "is not a content ETag");
      }
    } else if (f.Has("etag")) {
      return f.Wrong("etag", "must not be given for an empty file");
    }
    // Fails only when the key is there and is not a boolean; an absent key keeps the struct's
    // default, which matches EncodeEntry writing it just when true.
    if (f.Has("sparse") && !(st = f.Bool("sparse", &out.sparse)).ok()) return st;
  }
  if (out.type == EntryType::kSymlink || out.type == EntryType::kHardlink) {
    if (!(st = f.Bytes("target", &out.target)).ok()) return st;
    if (out.target.empty() || out.target.find('\0') != std::string::npos) {
      return f.Wrong("target", "must be a non-empty text without NUL");
    }
    // A symlink's target is free text, so "../lib" or an absolute path is fine there. A hard
    // link's target names a path within the snapshot, so it has to pass the same test as an
    // entry's own path, and "." is excluded because it is the root directory.
    if (out.type == EntryType::kHardlink && (!IsEntryPath(out.target) || out.target == ".")) {
      return f.Wrong("target", "is not a relative path below the root");
    }
  }
  *e = std::move(out);
  return Status::OK();
}

// The header is filled before the first call of on_entry. Entries are handed over before the final
// count is checked, so what on_entry has received is not known to be complete until this returns
// OK. An error from on_entry stops the loop and comes back as a plain error with the line number
// in front, keeping its message but not its kind.
Status DecodeManifest(std::string_view text, SnapshotHeader* header,
                      const std::function<Status(SnapshotEntry&&)>& on_entry) {
  // The last byte being '\n' also means that the find in the loop always succeeds. Refusing an
  // empty text ensures that there is a first line to fill the header from.
  if (text.empty() || text.back() != '\n') {
    return Status::Error("manifest: does not end with a line break (cut short?)");
  }
  uint64_t lineno = 0, entries = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl - pos);
    // For "H\nE\n" the first round takes "H" and moves pos to 2, the second takes "E" and moves it
    // to 4, the size, which ends the loop. An empty line in between is not skipped but fails as
    // invalid JSON.
    pos = nl + 1;
    ++lineno;
    Status st;
    if (lineno == 1) {
      st = DecodeHeader(line, header);
    } else {
      SnapshotEntry e;
      st = DecodeEntry(line, &e);
      if (st.ok()) {
        ++entries;
        st = on_entry(std::move(e));
      }
    }
    if (!st.ok()) return Status::Error("line " + std::to_string(lineno) + ": " + st.message());
  }
  // Catches a text cut exactly between two lines, which still ends in '\n' and so passes the first
  // check.
  if (entries != header->entries) {
    return Status::Error("manifest: the header counts " + std::to_string(header->entries) +
                         " entries, the manifest holds " + std::to_string(entries));
  }
  return Status::OK();
}

// On an error the vector holds the entries decoded before it, so callers must look at the status
// first.
Status DecodeManifest(std::string_view text, SnapshotHeader* header,
                      std::vector<SnapshotEntry>* entries) {
  entries->clear();
  return DecodeManifest(text, header, [entries](SnapshotEntry&& e) {
    entries->push_back(std::move(e));
    return Status::OK();
  });
}

// The alphabet is that of URL-safe Base64, without '/' or '.', so an accepted text is a single
// element when DataArchiveName appends it to a prefix.
bool IsEtagText(std::string_view etag) {
  if (etag.size() != 32) return false;
  for (char c : etag) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The fields run from year to second with leading zeros and in UTC, so comparing ids with
// four-digit years as text orders them by time. tm_year counts from 1900 and tm_mon from 0, hence
// the additions.
std::string SnapshotIdAt(int64_t unix_seconds, uint32_t random) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02dZ-%08x", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, random);
  return buf;
}

std::string NewSnapshotId(int64_t unix_seconds, int millisecond) {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // getrandom does not fail for 4 bytes once the pool is ready; the
    // clock's nanoseconds still keep two runs in one second apart.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The shift binds tighter than ^, so the process id is moved up 16 bits before it is mixed in.
    r = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(getpid()) << 16;
  }
  // 0 to 999 fits in ten bits, which land above the 20 random ones, so ids of one second sort by
  // millisecond. Millisecond 500 is 0x1f4; with random bits 0xa1c2e the suffix is 1f4a1c2e. The
  // clamp keeps a negative or large argument from spilling into other bits.
  const uint32_t ms = static_cast<uint32_t>(std::clamp(millisecond, 0, 999));
  return SnapshotIdAt(unix_seconds, ms << 20 | (r & 0xfffffu));
}

// The length test has to come first, as the fixed positions below depend on it: 20 characters of
// time, a '-' and 8 hex digits make 29. Only the shape is checked, so a month of 99 passes.
// Upper-case hex is refused because SnapshotIdAt writes lower case.
bool IsSnapshotId(std::string_view id) {
  // 2027-01-03T14-32-07Z-3f9a1c2e
  if (id.size() != 29) return false;
  if (id[4] != '-' || id[7] != '-' || id[10] != 'T' || id[13] != '-' || id[16] != '-' ||
      id[19] != 'Z' || id[20] != '-') {
    return false;
  }
  if (!IsDigits(id.substr(0, 4)) || !IsDigits(id.substr(5, 2)) || !IsDigits(id.substr(8, 2)) ||
      !IsDigits(id.substr(11, 2)) || !IsDigits(id.substr(14, 2)) || !IsDigits(id.substr(17, 2))) {
    return false;
  }
  for (char c : id.substr(21)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status CheckRepoName(std::string_view repo) {
  const auto bad = [&] {
    return Status::Error("--repo \"" + std::string(repo) +
                         "\": a repository name is elements of letters, digits, '.', '_' and "
                         "'-' joined by '/' (no \".\" or \"..\" element)");
  };
  if (repo.empty() || repo.size() > 512) return bad();
  size_t start = 0;
  while (true) {
    const size_t slash = repo.find('/', start);
    const std::string_view elem = repo.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refusing empty elements rules out a leading, trailing or doubled '/'. Together with the dot
    // elements this matters because SnapshotCacheDir uses an accepted name as directories
    // unchanged, where ".." would lead out of the cache.
    if (elem.empty() || elem == "." || elem == "..") return bad();
    for (char c : elem) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
      if (!ok) return bad();
    }
    if (slash == std::string_view::npos) return Status::OK();
    start = slash + 1;
  }
}

// The closing '/' is part of each prefix, so "web/data/" does not also match names under
// "web/data2/". None of these helpers checks its arguments; they join what they are given.
std::string RepoDataPrefix(std::string_view repo) { return std::string(repo) + "/data/"; }
std::string RepoSnapshotPrefix(std::string_view repo) {
  return std::string(repo) + "/snapshots/";
}
std::string RepoLockPrefix(std::string_view repo) { return std::string(repo) + "/locks/"; }
std::string DataArchiveName(std::string_view repo, std::string_view etag) {
  return RepoDataPrefix(repo).append(etag);
}
std::string SnapshotArchiveName(std::string_view repo, std::string_view id) {
  return RepoSnapshotPrefix(repo).append(id);
}
std::string LockArchiveName(std::string_view repo, std::string_view id) {
  return RepoLockPrefix(repo).append(id);
}

std::string SnapshotCacheDir(std::string_view vault, std::string_view repo) {
  // The vault must stay one directory level, so a name containing '/' goes through StateName. A
  // repository name may contain '/' and then gives nested directories: "team/web" ends in team/web
  // below the vault's directory.
  const std::string v = IsPlainElement(vault) ? std::string(vault) : StateName(vault);
  // A repository name that CheckRepoName refused never gets here from a
  // command; StateName keeps even that one inside the cache.
  const std::string r = CheckRepoName(repo).ok() ? std::string(repo) : StateName(repo);
  return JoinPath({AppDir(), "cache", "snapshots", v, r});
}

std::string SnapshotCachePath(std::string_view vault, std::string_view repo, std::string_view id) {
  const std::string i = IsSnapshotId(id) ? std::string(id) : StateName(id);
  return JoinPath({SnapshotCacheDir(vault, repo), i});
}

Status ReadCachedManifest(std::string_view vault, std::string_view repo, std::string_view id,
                          std::string* text) {
  const std::string path = SnapshotCachePath(vault, repo, id);
  // O_NOFOLLOW makes the open fail when the last path element is a symbolic link. The checks that
  // follow use the descriptor, so they concern the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not being cached is an ordinary outcome and gets its own status, so a caller can tell it
    // from a cache that cannot be read.
    if (errno == ENOENT) return Status::NotFound("no cached manifest " + path);
    return PathError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the cause is saved before the descriptor is released.
    const int err = errno;
    ::close(fd);
    return PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Status::Error("cached manifest " + path + " is not a regular file of this user");
  }
  // Nothing is cleared until the file has passed its checks. A later read error leaves the part
  // read so far in *text, and the content is returned without being decoded.
  text->clear();
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has not failed and is simply repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Status::OK();
}

Status WriteCachedManifest(std::string_view vault, std::string_view repo, std::string_view id,
                           std::string_view text) {
  const std::string dir = SnapshotCacheDir(vault, repo);
  Status st = MakeDirs(dir, kStateDirMode);
  if (!st.ok()) return st;
  return WriteFileAtomic(SnapshotCachePath(vault, repo, id), text, kManifestFileMode);
}

// Writes the parts in order without first joining them in memory; the views must stay valid until
// this returns. The text goes to a neighbouring ".tmp" file that is renamed over the final path,
// so a reader finds the old manifest or the whole new one.
Status WriteCachedManifestParts(std::string_view vault, std::string_view repo,
                                std::string_view id, const std::vector<std::string_view>& parts) {
  const std::string dir = SnapshotCacheDir(vault, repo);
  if (Status st = MakeDirs(dir, kStateDirMode); !st.ok()) return st;
  const std::string path = SnapshotCachePath(vault, repo, id);
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a ".tmp" file left behind by a run that was broken off, so its old bytes
  // cannot trail the new ones.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        kManifestFileMode);
  if (fd < 0) return PathError("open", tmp, errno);
  Status st;
  for (std::string_view part : parts) {
    // After a failed write the remaining parts are skipped, but control still reaches the close
    // and the cleanup below.
    if (st.ok()) st = WriteAll(fd, part, tmp);
  }
  // close runs whatever happened before, and its own error is reported only when no earlier one
  // would be hidden. It must precede the rename, as it can still report a failed write.
  if (::close(fd) != 0 && st.ok()) st = PathError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = PathError("rename", tmp, errno);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

Status RemoveCachedManifest(std::string_view vault, std::string_view repo, std::string_view id) {
  const std::string path = SnapshotCachePath(vault, repo, id);
  // A manifest that is already gone counts as removed, so calling this twice is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return Status::OK();
}

}  // namespace ostrel
