#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/goformat.h"
#include "base/json_fields.h"
#include "base/owner_check.h"
#include "base/scope_guard.h"
#include "base/syserror.h"
#include "base/writer.h"

namespace ostrel {
namespace {

// A read-only stream buffer over a file descriptor that remembers the first
// read error, so that a failing read is reported as itself and not as a JSON
// syntax error at the point where the bytes stopped.
class FdReadBuf : public std::streambuf {
 public:
  explicit FdReadBuf(int fd) : fd_(fd) {}
  int error() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0 && err_ == 0) err_ = errno;
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  int err_ = 0;
  char buf_[4096];
};

const char* JsonTypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

struct Field {
  const char* key;
  std::string Config::*text;
  int64_t Config::*integer;
};

const Field kFields[] = {
    {"public_key", &Config::PublicKey, nullptr},
    {"private_key", &Config::PrivateKey, nullptr},
    {"api_host", &Config::ApiHost, nullptr},
    {"proxy_host", &Config::ProxyHost, nullptr},
    {"indicated_host", &Config::IndicatedHost, nullptr},
    {"log_level", nullptr, &Config::LogLevel},
    {"port", nullptr, &Config::Port},
    {"threads", nullptr, &Config::Threads},
    {"ca_file", &Config::CaFile, nullptr},
    {"log_file", &Config::LogFile, nullptr},
    {"log_max_size", nullptr, &Config::LogMaxSize},
    {"log_max_files", nullptr, &Config::LogMaxFiles},
};

const Field* FindField(const std::string& key) {
  return FindJsonField(kFields, key, [](const Field& f) { return f.key; });
}

// Assigns one JSON member to its field; the error names the key and the type.
Status Assign(const Field& f, const nlohmann::ordered_json& v, Config* cfg) {
  if (v.is_null()) return Status::OK();
  if (f.text) {
    if (!v.is_string())
      return Status::Error(std::string("json: cannot unmarshal ") + JsonTypeName(v) +
                           " into Config." + f.key + " of type string");
    cfg->*f.text = v.get<std::string>();
    return Status::OK();
  }
  // Integers only: 1.9 or 1e3 are refused instead of converted, and so is any
  // value beyond the signed 64-bit range.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    cfg->*f.integer = v.get<int64_t>();
    return Status::OK();
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    cfg->*f.integer = static_cast<int64_t>(v.get<uint64_t>());
    return Status::OK();
  }
  std::string what = JsonTypeName(v);
  if (v.is_number()) what += " " + v.dump();
  return Status::Error("json: cannot unmarshal " + what + " into Config." + f.key +
                       " of type int64");
}

Status Decode(int fd, const std::string& path, Config* cfg, std::vector<std::string>* unknown) {
  FdReadBuf buf(fd);
  std::istream in(&buf);
  nlohmann::ordered_json j;
  try {
    in >> j;  // the first JSON value only; what follows is not read
  } catch (const nlohmann::json::exception& e) {
    if (buf.error() != 0) return PathError("read", path, buf.error());
    // The reader ends its message with the text it last read: the file's own
    // bytes, up to the whole file when a quote is missing, the private key
    // among them. The position and the reason are enough.
    std::string what = e.what();
    if (size_t cut = what.find("; last read:"); cut != std::string::npos) what.erase(cut);
    return Status::Error(what);
  }
  if (j.is_null()) return Status::OK();
  if (!j.is_object())
    return Status::Error(std::string("json: cannot unmarshal ") + JsonTypeName(j) +
                         " into a value of type Config");
  Status first;
  for (const auto& [key, value] : j.items()) {
    const Field* f = FindField(key);
    if (!f) {
      unknown->push_back(key);
      continue;
    }
    Status st = Assign(*f, value, cfg);
    if (!st.ok() && first.ok()) first = st;  // later members are still taken
  }
  return first;
}

// A scheme in front of a host ("word://") is read without regard to letter
// case: "HTTPS://" and "Http://" are written as "https://" and "http://", so
// every later reading of the text sees the scheme it means. Any other scheme
// is an error naming the key and `where` it came from (the file, or the
// variable that gave it); it is never taken for a host name.
Status NormalizeScheme(const char* key, const std::string& where, std::string* host) {
  const size_t sep = host->find("://");
  if (sep == std::string::npos) return Status::OK();
  const std::string scheme = host->substr(0, sep);
  const bool word = !scheme.empty() && LowerAscii(scheme.front()) >= 'a' && LowerAscii(scheme.front()) <= 'z' &&
                    scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789+-.") == std::string::npos;
  if (!word) return Status::OK();  // not a scheme: the host text fails later as it stands
  const std::string lower = Lower(scheme);
  if (lower != "http" && lower != "https") {
    return Status::Error(std::string("invalid ") + key + " in the config: " + where + ": the scheme \"" +
                         scheme + "://\" is neither http:// nor https://");
  }
  host->replace(0, sep, lower);
  return Status::OK();
}

// Optimal string alignment distance (edits, with a swap of two neighbours
// as one edit), ASCII letters folded.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = EqualFold(a.substr(i - 1, 1), b.substr(j - 1, 1)) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && EqualFold(a.substr(i - 1, 1), b.substr(j - 2, 1)) &&
          EqualFold(a.substr(i - 2, 1), b.substr(j - 1, 1)))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// A key is named in a warning only when it looks like one: a secret pasted
// where a key belongs must not reach the terminal or a log.
bool LooksLikeKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Characters of a UTF-8 text (bytes of a text that is not UTF-8 count
// each); continuation bytes belong to the character before them.
size_t CharacterCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The warning for an unknown key, naming the known key it is closest to
// when it is a near miss (at most two edits, one for keys of up to five
// letters). A key that does not look like one is told by its length only.
std::string UnknownKeyWarning(const std::string& key, const std::string& path) {
  if (!LooksLikeKey(key))
    return "an unknown key of " + std::to_string(CharacterCount(key)) + " characters in " + path;
  std::string text = "unknown key " + GoQuote(key) + " in " + path;
  const Field* best = nullptr;
  size_t best_d = 0;
  for (const Field& f : kFields) {
    const size_t d = EditDistance(key, f.key);
    if (best == nullptr || d < best_d) {
      best = &f;
      best_d = d;
    }
  }
  const size_t allowed = std::string_view(best->key).size() <= 5 ? 1 : 2;
  if (best_d <= allowed) text += " (did you mean " + GoQuote(best->key) + "?)";
  return text;
}

// The warning about a file of the working directory that another user owns.
std::string NotReadText(const std::string& path, const struct stat& st) {
  return path + " in the working directory belongs to " + OwnerText(st.st_uid) + " (mode " +
         ModeText(st.st_mode) + "), not to you: not read";
}

// Opens the configuration file `path` for reading into *fd, after checking
// what was opened: a regular file that is the user's (base/owner_check.h).
// `in_workdir`: the file was found in the working directory, which others
// may share; one that another user owns (or a link another user owns) is
// not read: *fd stays -1 and *skipped says why. A missing file gives
// NotFound.
Status OpenConfigFile(const std::string& path, bool in_workdir, int* fd, std::string* skipped) {
  *fd = -1;
  // O_NONBLOCK: a FIFO named as the configuration must not hang the open;
  // it is refused below, as is anything but a regular file.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int f = ::open(path.c_str(), kFlags | (in_workdir ? O_NOFOLLOW : 0));
  if (f < 0 && in_workdir && errno == ELOOP) {
    // A link: followed only when it is the user's own, as the file it
    // leads to must be.
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && OwnedByAnother(lst)) {
      *skipped = path + " in the working directory is a link of " + OwnerText(lst.st_uid) +
                 ", not yours: not read";
      return Status::OK();
    }
    f = ::open(path.c_str(), kFlags);
  }
  if (f < 0) {
    const int err = errno;
    if (err == ENOENT) return Status::NotFound(PathError("open", path, err).message());
    // Another user's file that we may not even read (a planted 0600 one)
    // is skipped too, or it would stop every run in that directory.
    struct stat lst;
    if (in_workdir && ::lstat(path.c_str(), &lst) == 0 && OwnedByAnother(lst)) {
      *skipped = NotReadText(path, lst);
      return Status::OK();
    }
    return PathError("open", path, err);
  }
  ScopeGuard closer([&f] {
    if (f >= 0) ::close(f);
  });
  struct stat sb;
  if (::fstat(f, &sb) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(sb.st_mode)) return Status::Error("open " + path + ": not a regular file");
  if (in_workdir && OwnedByAnother(sb)) {
    *skipped = NotReadText(path, sb);
    return Status::OK();
  }
  if (Status st = CheckOwnedByUser(sb, "the configuration file", path); !st.ok()) return st;
  if ((sb.st_mode & 0044) != 0) {
    // The file holds the private key; the run goes on, as the user may mean it.
    // A warning that cannot be written stops nothing.
    (void)FdWriter(2).Write("warning: " + path +
                      " can be read by group or others and holds the private key: chmod 600 " +
                      path + "\n");
  }
  *fd = std::exchange(f, -1);
  return Status::OK();
}

// Decodes the open configuration `fd` (of `path`) into *cfg; *unknown gets
// the keys no field takes.
Status DecodeConfigFile(int fd, const std::string& path, Config* cfg,
                        std::vector<std::string>* unknown) {
  if (Status st = Decode(fd, path, cfg, unknown); !st.ok()) {
    if (st.message().rfind("read ", 0) == 0) return st;  // names the path already
    return Status::Error("config is invalid json format: " + path + ": " + st.message());
  }
  return Status::OK();
}

// Reads and decodes the file at `path` (not looked up: named) into *cfg.
Status ReadConfigFile(const std::string& path, Config* cfg, std::vector<std::string>* unknown) {
  int fd = -1;
  std::string skipped;
  if (Status st = OpenConfigFile(path, false, &fd, &skipped); !st.ok())
    return Status::Error(st.message());
  ScopeGuard closer([fd] { ::close(fd); });
  return DecodeConfigFile(fd, path, cfg, unknown);
}

// Where each key came from, for the messages: the environment's variable
// when it gave the key, else the file read ("the environment" when none
// was).
struct KeySources {
  std::string path;
  const ConfigEnv* env = nullptr;
  std::string Of(const std::string ConfigEnv::*value, const char* variable) const {
    if (env != nullptr && value != nullptr && !(env->*value).empty()) return variable;
    return path.empty() ? "the environment" : path;
  }
};

// The checks and defaults after the keys are in.
Status CheckConfig(const KeySources& from, Config* cfg) {
  // A required key that is missing is missing from the file: the
  // environment gave none of it.
  const std::string file = from.Of(nullptr, "");
  if (cfg->PublicKey.empty() || cfg->PrivateKey.empty())
    return Status::Error("invalid public_key/private_key in the config: " + file);
  if (cfg->ApiHost.empty()) return Status::Error("invalid api host in the config: " + file);
  if (cfg->ProxyHost.empty()) return Status::Error("invalid proxy host in the config: " + file);
  const std::string api = from.Of(&ConfigEnv::api_host, "OSTREL_API_HOST");
  if (Status st = NormalizeScheme("api_host", api, &cfg->ApiHost); !st.ok()) return st;
  const std::string proxy = from.Of(&ConfigEnv::proxy_host, "OSTREL_PROXY_HOST");
  if (Status st = NormalizeScheme("proxy_host", proxy, &cfg->ProxyHost); !st.ok()) return st;
  // The default port follows the scheme: a TLS proxy listens on 443.
  if (cfg->Port <= 0) cfg->Port = ProxyOverTLS(*cfg) ? 443 : 80;
  if (cfg->Threads < 1 || cfg->Threads > 999) cfg->Threads = 20;
  return Status::OK();
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The user's configuration directory: $XDG_CONFIG_HOME/ostrelmgr when that
// is absolute, else $HOME/.config/ostrelmgr; empty when neither is set.
std::string UserConfigDir(const ConfigEnv& env) {
  if (!env.xdg_config_home.empty() && env.xdg_config_home[0] == '/')
    return env.xdg_config_home + "/ostrelmgr";
  if (!env.home.empty()) return env.home + "/.config/ostrelmgr";
  return "";
}

// The file of profile `name`, given by `how` ("--profile", "OSTREL_PROFILE").
Status ProfilePath(const std::string& name, const char* how, const ConfigEnv& env, std::string* path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Status::Error("invalid profile name " + GoQuote(name) + " (" + how +
                         "): a profile is a plain name, without \"/\", and not \".\" or \"..\"");
  }
  const std::string dir = UserConfigDir(env);
  if (dir.empty())
    return Status::Error("profile " + GoQuote(name) +
                         ": no configuration directory (HOME and XDG_CONFIG_HOME are unset)");
  *path = dir + "/" + name + ".cfg";
  return Status::OK();
}

}  // namespace

std::vector<std::string> ConfigKeys() {
  std::vector<std::string> keys;
  for (const Field& f : kFields) keys.push_back(f.key);
  return keys;
}

bool ProxyOverTLS(const Config& cfg) { return cfg.ProxyHost.rfind("https://", 0) == 0; }

Status parse_config(const std::string& conf_path, Config* cfg) {
  const std::string path = conf_path.empty() ? CONFIG : conf_path;
  std::vector<std::string> unknown;
  if (Status st = ReadConfigFile(path, cfg, &unknown); !st.ok()) return st;
  return CheckConfig(KeySources{path, nullptr}, cfg);
}

ConfigEnv ConfigEnv::FromProcess() {
  ConfigEnv e;
  e.config = Getenv("OSTREL_CONFIG");
  e.profile = Getenv("OSTREL_PROFILE");
  e.public_key = Getenv("OSTREL_PUBLIC_KEY");
  e.private_key = Getenv("OSTREL_PRIVATE_KEY");
  e.api_host = Getenv("OSTREL_API_HOST");
  e.proxy_host = Getenv("OSTREL_PROXY_HOST");
  e.indicated_host = Getenv("OSTREL_INDICATED_HOST");
  e.xdg_config_home = Getenv("XDG_CONFIG_HOME");
  e.home = Getenv("HOME");
  return e;
}

bool ConfigEnv::HasAllKeys() const {
  return !public_key.empty() && !private_key.empty() && !api_host.empty() && !proxy_host.empty();
}

Status FindConfig(const ConfigFlags& flags, const ConfigEnv& env, std::vector<ConfigSource>* places) {
  places->clear();
  // The command line names a file before the environment does; two names
  // at one level are a mistake, not a choice.
  if (!flags.config.empty() && flags.profile_given)
    return Status::Error("--config and --profile both name a configuration: give one of them");
  if (!flags.config.empty()) {
    places->push_back({flags.config, true, false});
    return Status::OK();
  }
  if (flags.profile_given) {
    std::string path;
    if (Status st = ProfilePath(flags.profile, "--profile", env, &path); !st.ok()) return st;
    places->push_back({path, true, false});
    return Status::OK();
  }
  if (!env.config.empty() && !env.profile.empty())
    return Status::Error("OSTREL_CONFIG and OSTREL_PROFILE both name a configuration: set one of them");
  if (!env.config.empty()) {
    places->push_back({env.config, true, false});
    return Status::OK();
  }
  if (!env.profile.empty()) {
    std::string path;
    if (Status st = ProfilePath(env.profile, "OSTREL_PROFILE", env, &path); !st.ok()) return st;
    places->push_back({path, true, false});
    return Status::OK();
  }
  // The environment gives the whole configuration: no file is looked for,
  // so none found on the way can change it.
  if (env.HasAllKeys()) return Status::OK();
  places->push_back({CONFIG, false, true});
  const std::string dir = UserConfigDir(env);
  if (!dir.empty()) places->push_back({dir + "/" + CONFIG, false, false});
  return Status::OK();
}

Status LoadConfig(const ConfigFlags& flags, const ConfigEnv& env, bool optional, Config* cfg,
                  ConfigLoad* load) {
  std::vector<ConfigSource> places;
  if (Status st = FindConfig(flags, env, &places); !st.ok()) return st;
  Status missing;
  bool skipped_workdir = false;
  for (const ConfigSource& src : places) {
    int fd = -1;
    std::string skipped;
    Status st = OpenConfigFile(src.path, src.in_workdir, &fd, &skipped);
    if (st.IsNotFound() && !src.named) {
      missing = st;
      continue;
    }
    if (!st.ok()) return Status::Error(st.message());
    if (fd < 0) {
      load->warnings.push_back(skipped);
      skipped_workdir = true;
      continue;
    }
    ScopeGuard closer([fd] { ::close(fd); });
    std::vector<std::string> unknown;
    st = DecodeConfigFile(fd, src.path, cfg, &unknown);
    for (const std::string& key : unknown) load->warnings.push_back(UnknownKeyWarning(key, src.path));
    if (!st.ok()) return st;
    load->path = src.path;
    break;
  }
  if (load->path.empty() && !env.HasAllKeys()) {
    if (optional) return Status::OK();
    const std::string last = places.empty() ? CONFIG : places.back().path;
    std::string text = missing.ok() ? PathError("open", last, ENOENT).message() : missing.message();
    if (last != CONFIG && !skipped_workdir)
      text += " (and there is no " + std::string(CONFIG) + " in the working directory)";
    return Status::Error(text);
  }
  // The environment's keys win over the file's.
  if (!env.public_key.empty()) cfg->PublicKey = env.public_key;
  if (!env.private_key.empty()) cfg->PrivateKey = env.private_key;
  if (!env.api_host.empty()) cfg->ApiHost = env.api_host;
  if (!env.proxy_host.empty()) cfg->ProxyHost = env.proxy_host;
  if (!env.indicated_host.empty()) cfg->IndicatedHost = env.indicated_host;
  return CheckConfig(KeySources{load->path, &env}, cfg);
}

}  // namespace ostrel
