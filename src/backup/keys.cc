/*
 * Manages the password-protected copies of a repository's master key. Each key archive holds that
 * key sealed with AES-GCM under a wrapping key that scrypt derives from a password, so several
 * passwords can open the same repository. OpenRepoCrypt ties the steps together: it lists the key
 * archives, decides from them whether the repository is encrypted, obtains a password, and then
 * either unwraps the master key or draws a random one and stores its first wrapped copy. A key's
 * id comes from its archive name and is authenticated with the seal, so wrapping and unwrapping
 * must use the same id.
 */
#include "backup/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "backup/held_lock.h"
#include "backup/manifest.h"
#include "backup/repo_io.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/goformat.h"
#include "base/make_dirs.h"
#include "base/scope_guard.h"
#include "base/syserror.h"
#include "state/appdir.h"

namespace ostrel {

namespace {

constexpr size_t kMaxPassword = 4096;
constexpr size_t kSaltBytes = 32;
constexpr int64_t kMaxKeyFile = 64 * 1024;

// The zero byte separates the fixed label from the id. Changing any part of this makes the keys
// already stored impossible to open.
std::string WrapAad(const std::string& id) {
  std::string a = "ostrel key v1";
  a.push_back('\0');
  a += id;
  return a;
}

// A power of two shares no bit with its predecessor: 16384 & 16383 is 0, while 12 & 11 is 8. Zero
// would pass that test and is excluded first.
bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

Status CheckParams(const KeyParams& k) {
  // Applied to parameters read from a key file as well as to new ones, because scrypt needs about
  // 128 * n * r bytes: n = 16384 with r = 8 takes 16 MiB. The product r * p is formed in 64 bits
  // so that it cannot wrap round below the limit.
  if (!IsPowerOfTwo(k.n) || k.n < (uint64_t{1} << 14) || k.n > (uint64_t{1} << 22) || k.r < 1 ||
      k.p < 1 || static_cast<uint64_t>(k.r) * k.p > 64) {
    return Status::Error(Sprintf("scrypt parameters N=%d r=%d p=%d are outside what is accepted",
                                 static_cast<int64_t>(k.n), static_cast<int64_t>(k.r),
                                 static_cast<int64_t>(k.p)));
  }
  return Status::OK();
}

std::string NowText() {
  const time_t now = ::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads at most kMaxPassword bytes of `fd` into a secret buffer.
Status ReadSecretFd(int fd, const std::string& what, SecretBytes* out) {
  // One byte more than allowed, so that input over the limit is noticed instead of being cut off
  // silently.
  SecretBytes buf(kMaxPassword + 1);
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", what, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxPassword) return Status::Error(what + ": a password is at most 4096 bytes");
  // Drops a single line end, in either style: "abc\r\n" goes from 5 bytes to 4 and then to 3.
  // Other white space belongs to the password.
  if (got > 0 && buf.data()[got - 1] == '\n') --got;
  if (got > 0 && buf.data()[got - 1] == '\r') --got;
  if (got == 0) return Status::Error(what + ": the password is empty");
  // Copied into a buffer of the exact length, since the whole of it is what goes into scrypt.
  SecretBytes pw(got);
  std::memcpy(pw.data(), buf.data(), got);
  *out = std::move(pw);
  return Status::OK();
}

// A line from the terminal without echo; false when there is no terminal.
Status AskTerminal(const std::string& prompt, SecretBytes* out, bool* no_terminal) {
  // The controlling terminal is opened by name, so the prompt works even when standard input and
  // output are redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *no_terminal = true;
    // A missing terminal is not an error here; the flag lets ReadPassword explain the other ways
    // to give a password.
    return Status::OK();
  }
  ScopeGuard closer([fd] { ::close(fd); });
  struct termios old;
  if (tcgetattr(fd, &old) != 0) {
    *no_terminal = true;
    return Status::OK();
  }
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // Line mode stays on, so the terminal itself still handles erasing while nothing is shown.
  quiet.c_lflag |= ICANON;
  (void)!::write(fd, prompt.data(), prompt.size());
  (void)tcsetattr(fd, TCSAFLUSH, &quiet);
  // Declared after `closer` and therefore run before it, while the descriptor is still open. It
  // also writes the newline that the unechoed Enter key did not show.
  ScopeGuard restore([fd, &old] {
    (void)tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
  });
  SecretBytes buf(kMaxPassword + 1);
  size_t got = 0;
  while (got < buf.size()) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error or end of input ends the line just as a newline does; what was typed so far is
    // then used, unless it is empty.
    if (n <= 0 || c == '\n') break;
    buf.data()[got++] = static_cast<unsigned char>(c);
  }
  if (got == 0 || got > kMaxPassword) return Status::Error("no password given on the terminal");
  SecretBytes pw(got);
  std::memcpy(pw.data(), buf.data(), got);
  *out = std::move(pw);
  return Status::OK();
}

}  // namespace

std::string EncodeKeyFile(const KeyFile& k) {
  nlohmann::ordered_json j;
  j["version"] = k.version;
  j["kdf"] = "scrypt";
  j["n"] = k.kdf.n;
  j["r"] = k.kdf.r;
  j["p"] = k.kdf.p;
  j["salt"] = Base64Std(k.salt);
  j["nonce"] = Base64Std(k.nonce);
  j["key"] = Base64Std(k.wrapped);
  j["created"] = k.created;
  j["host"] = k.host;
  // With the replace handler, a host name that is not valid UTF-8 gets replacement characters
  // instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Status DecodeKeyFile(std::string_view text, KeyFile* out) {
  // Parsing without exceptions gives a discarded value for bad JSON, which the is_object test
  // below turns away.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto bad = [](const std::string& why) { return Status::Error("not a key file: " + why); };
  if (!j.is_object()) return bad("not a JSON object");
  KeyFile k;
  auto uint_field = [&](const char* name, uint64_t* v) {
    const auto it = j.find(name);
    // Negative numbers and fractions fail this test, and so does 1.0.
    if (it == j.end() || !it->is_number_unsigned()) return false;
    *v = it->get<uint64_t>();
    return true;
  };
  auto bytes_field = [&](const char* name, std::string* v) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() && Base64StdDecode(it->get<std::string>(), v);
  };
  uint64_t version = 0, r = 0, p = 0;
  if (!uint_field("version", &version) || version != 1) return bad("version 1 expected");
  const auto kdf = j.find("kdf");
  if (kdf == j.end() || !kdf->is_string() || kdf->get<std::string>() != "scrypt") {
    return bad("kdf \"scrypt\" expected");
  }
  // The range is checked before the narrowing casts; 4294967297 would otherwise become 1 and pass
  // as a valid parameter.
  if (!uint_field("n", &k.kdf.n) || !uint_field("r", &r) || !uint_field("p", &p) ||
      r > 0xffffffffu || p > 0xffffffffu) {
    return bad("n, r and p must be unsigned integers");
  }
  k.kdf.r = static_cast<uint32_t>(r);
  k.kdf.p = static_cast<uint32_t>(p);
  if (Status st = CheckParams(k.kdf); !st.ok()) return bad(st.message());
  // New keys carry 32 bytes of salt, but shorter ones down to 16 are still read.
  if (!bytes_field("salt", &k.salt) || k.salt.size() < 16) return bad("salt of 16 bytes or more expected");
  if (!bytes_field("nonce", &k.nonce) || k.nonce.size() != kGcmNonceBytes) return bad("nonce of 12 bytes expected");
  // The sealed form is the 32-byte master key followed by a 16-byte tag.
  if (!bytes_field("key", &k.wrapped) || k.wrapped.size() != kGcmKeyBytes + kGcmTagBytes) {
    return bad("wrapped key of 48 bytes expected");
  }
  // The creation time and host are only informative, so a file without them, or with another type
  // there, is still accepted.
  if (const auto c = j.find("created"); c != j.end() && c->is_string()) k.created = c->get<std::string>();
  if (const auto h = j.find("host"); h != j.end() && h->is_string()) k.host = h->get<std::string>();
  *out = std::move(k);
  return Status::OK();
}

// Salt and nonce are drawn afresh on each call, so wrapping the same master key twice with one
// password gives unrelated files. *out is assigned only after every step has succeeded.
Status WrapMasterKey(const SecretBytes& master, const SecretBytes& password, const std::string& id,
                     const KeyParams& params, KeyFile* out) {
  if (Status st = CheckParams(params); !st.ok()) return st;
  KeyFile k;
  k.kdf = params;
  k.salt.resize(kSaltBytes);
  k.nonce.resize(kGcmNonceBytes);
  if (Status st = RandomBytes(reinterpret_cast<unsigned char*>(k.salt.data()), k.salt.size()); !st.ok()) return st;
  if (Status st = RandomBytes(reinterpret_cast<unsigned char*>(k.nonce.data()), k.nonce.size()); !st.ok()) return st;
  SecretBytes wrapping(kGcmKeyBytes);
  if (Status st = Scrypt(password.view(), k.salt, params.n, params.r, params.p, &wrapping); !st.ok()) {
    return st;
  }
  if (Status st = AesGcmSeal(wrapping, reinterpret_cast<const unsigned char*>(k.nonce.data()),
                             WrapAad(id), master.view(), &k.wrapped);
      !st.ok()) {
    return st;
  }
  k.created = NowText();
  k.host = HostName();
  *out = std::move(k);
  return Status::OK();
}

Status UnwrapMasterKey(const KeyFile& k, const SecretBytes& password, const std::string& id,
                       SecretBytes* master) {
  SecretBytes wrapping(kGcmKeyBytes);
  if (Status st = Scrypt(password.view(), k.salt, k.kdf.n, k.kdf.r, k.kdf.p, &wrapping); !st.ok()) {
    return st;
  }
  std::string plain;
  // A wrong password yields a different wrapping key, and the tag check fails. A changed file or a
  // different id fails the same way, so all of these are reported as a wrong password.
  if (!AesGcmOpen(wrapping, reinterpret_cast<const unsigned char*>(k.nonce.data()), WrapAad(id),
                  k.wrapped, &plain)
           .ok() ||
      plain.size() != kGcmKeyBytes) {
    // `plain` is an ordinary string that does not wipe itself, so it is cleared on both the
    // failing and the successful path.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Status::Error("wrong password");
  }
  SecretBytes m(kGcmKeyBytes);
  std::memcpy(m.data(), plain.data(), kGcmKeyBytes);
  OPENSSL_cleanse(plain.data(), plain.size());
  *master = std::move(m);
  return Status::OK();
}

// Eight random bytes become 16 hex digits. The id is part of the archive's name and no secret, so
// the fallback from time and process id only has to make a clash unlikely.
std::string NewKeyId() {
  unsigned char raw[8];
  if (!RandomBytes(raw, sizeof raw).ok()) {
    const uint64_t t = static_cast<uint64_t>(::time(nullptr)) ^ static_cast<uint64_t>(::getpid());
    std::memcpy(raw, &t, sizeof raw);
  }
  return HexOf(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

Status ReadPasswordFile(const std::string& path, SecretBytes* out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the file type check
  // then refuses. That check and the ones after it use the descriptor, so they concern the very
  // file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  ScopeGuard closer([fd] { ::close(fd); });
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(sb.st_mode)) return Status::Error("password file " + path + ": not a regular file");
  // Any permission for group or others is refused: 0640 & 0077 leaves 040, while 0600 and 0400
  // leave 0.
  if ((sb.st_mode & 0077) != 0) {
    return Status::Error("password file " + path +
                         " can be read or written by group or others: chmod 600 " + path);
  }
  // A file owned by root is accepted for any user who can open it.
  if (sb.st_uid != geteuid() && sb.st_uid != 0) {
    return Status::Error("password file " + path + " belongs to another user");
  }
  return ReadSecretFd(fd, "password file " + path, out);
}

// The first source that is given decides: the named file, then the environment variable, then the
// terminal. An error in one does not lead on to the next, and `confirm` matters only for the
// terminal.
Status ReadPassword(const std::string& file, const std::string& prompt, bool confirm,
                    SecretBytes* out) {
  if (!file.empty()) return ReadPasswordFile(file, out);
  if (const char* env = std::getenv("OSTREL_PASSWORD_FILE"); env != nullptr && *env != '\0') {
    return ReadPasswordFile(env, out);
  }
  bool no_terminal = false;
  SecretBytes first;
  if (Status st = AskTerminal(prompt, &first, &no_terminal); !st.ok()) return st;
  if (no_terminal) {
    return Status::Error("the repository is encrypted: give its password with --password-file "
                         "FILE or OSTREL_PASSWORD_FILE, or run on a terminal");
  }
  if (confirm) {
    SecretBytes again;
    if (Status st = AskTerminal("again: ", &again, &no_terminal); !st.ok()) return st;
    if (again.view() != first.view()) return Status::Error("the passwords differ");
  }
  *out = std::move(first);
  return Status::OK();
}

std::string RepoKeyPrefix(std::string_view repo) { return std::string(repo) + "/keys/"; }

Status ListRepoKeys(const Config& cfg, const std::string& vault, const std::string& repo,
                    std::vector<ListedKey>* out) {
  std::vector<ArchiveInfo> listed;
  const std::string prefix = RepoKeyPrefix(repo);
  if (Status st = ListRepoArchives(cfg, vault, prefix, &listed); !st.ok()) {
    return Status::Error("cannot list the keys of " + repo + ": " + st.message());
  }
  out->clear();
  for (const ArchiveInfo& a : listed) {
    ListedKey k;
    k.id = a.ArchiveName.substr(prefix.size());
    // Only names directly below the prefix are keys; "repo/keys/a/b" would leave the id "a/b" and
    // is passed over.
    if (k.id.empty() || k.id.find('/') != std::string::npos) continue;
    k.archive = a.ArchiveName;
    k.hash = a.Hash;
    k.size = a.Size;
    out->push_back(std::move(k));
  }
  return Status::OK();
}

Status OpenRepoKey(const Config& cfg, const std::string& vault, const std::string& repo,
                   const std::vector<ListedKey>& keys, const SecretBytes& password,
                   SecretBytes* master, std::string* id) {
  // Holds the latest key that could not be read or decoded. Such a key does not end the search,
  // since another may open; the reason is added to the final message only if none does.
  Status last;
  for (const ListedKey& k : keys) {
    std::string text;
    if (Status st = FetchRepoArchive(cfg, vault, k.archive, k.hash, kMaxKeyFile, &text); !st.ok()) {
      last = Status::Error("cannot read the key " + k.archive + ": " + st.message());
      continue;
    }
    KeyFile kf;
    if (Status st = DecodeKeyFile(text, &kf); !st.ok()) {
      last = Status::Error(k.archive + ": " + st.message());
      continue;
    }
    // Every key tried costs a full scrypt run, so a wrong password takes longer the more keys
    // there are.
    if (UnwrapMasterKey(kf, password, k.id, master).ok()) {
      *id = k.id;
      return Status::OK();
    }
  }
  std::string msg = "wrong password for the encrypted repository " + repo + ": no key opens with it";
  if (!last.ok()) msg += " (" + last.message() + ")";
  return Status::Error(msg);
}

Status AddRepoKey(const Config& cfg, const std::string& vault, const std::string& repo,
                  const SecretBytes& master, const SecretBytes& password, std::string* id) {
  const std::string kid = NewKeyId();
  KeyFile kf;
  if (Status st = WrapMasterKey(master, password, kid, KeyParams(), &kf); !st.ok()) return st;
  const std::string dir = JoinPath({SnapshotCacheDir(vault, repo), "keys"});
  (void)MakeDirs(dir, kStateDirMode);
  const std::string local = JoinPath({dir, kid});
  // The upload takes a local file, so the key is written there first, in wrapped form only. It is
  // removed again whether or not the upload succeeds.
  if (Status st = WriteFileAtomic(local, EncodeKeyFile(kf), 0600); !st.ok()) return st;
  Status st = PutRepoArchive(cfg, vault, RepoKeyPrefix(repo) + kid, local);
  ::unlink(local.c_str());
  if (!st.ok()) return Status::Error("cannot store the key " + RepoKeyPrefix(repo) + kid + ": " + st.message());
  *id = kid;
  return Status::OK();
}

Status OpenRepoCrypt(const Config& cfg, const std::string& vault, const std::string& repo,
                     const std::string& password_file, bool create, RepoCrypt* out) {
  std::vector<ListedKey> keys;
  if (Status st = ListRepoKeys(cfg, vault, repo, &keys); !st.ok()) return st;
  if (keys.empty() && !create) {
    // A password file for a plain repository is refused rather than ignored, so that nobody
    // believes the data is being encrypted.
    if (!password_file.empty()) {
      return Status::Error("the repository " + repo +
                           " is not encrypted: --password-file needs an encrypted one (Backup "
                           "--encrypt makes it)");
    }
    out->encrypted = false;
    return Status::OK();
  }
  if (keys.empty()) {
    // A repository is encrypted from its first snapshot on, or never: one
    // that holds plain snapshots or data stays as it is.
    for (const std::string& prefix : {RepoSnapshotPrefix(repo), RepoDataPrefix(repo)}) {
      std::vector<ArchiveInfo> found;
      if (Status st = ListRepoArchives(cfg, vault, prefix, &found); !st.ok()) return st;
      if (!found.empty()) {
        return Status::Error("the repository " + repo +
                             " holds unencrypted snapshots: --encrypt needs a new one (give "
                             "another --repo)");
      }
    }
  }
  SecretBytes password;
  // With no key yet the password is a new one, so the terminal asks for it twice; a typing error
  // would otherwise lock the repository for good.
  if (Status st = ReadPassword(password_file, "password for " + repo + ": ", keys.empty(), &password);
      !st.ok()) {
    return st;
  }
  SecretBytes master(kGcmKeyBytes);
  if (keys.empty()) {
    // The new master key must be stored before it is handed out: if AddRepoKey fails, the function
    // returns without a key, and nothing gets encrypted with one that no password can recover.
    if (Status st = RandomBytes(master.data(), master.size()); !st.ok()) return st;
    std::string id;
    if (Status st = AddRepoKey(cfg, vault, repo, master, password, &id); !st.ok()) return st;
  } else {
    std::string id;
    if (Status st = OpenRepoKey(cfg, vault, repo, keys, password, &master, &id); !st.ok()) return st;
  }
  // `out` is filled in only at the end, so a failure on the way leaves it as the caller passed it.
  out->encrypted = true;
  out->key = std::make_unique<RepoKey>(master);
  return Status::OK();
}

}  // namespace ostrel
