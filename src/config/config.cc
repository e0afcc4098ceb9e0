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
#include <vector>

#include "base/ascii.h"
#include "base/goformat.h"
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
};

const Field* FindField(const std::string& key) {
  for (const Field& f : kFields)
    if (key == f.key) return &f;
  for (const Field& f : kFields)
    if (EqualFold(key, f.key)) return &f;
  return nullptr;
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
// is an error naming the key; it is never taken for a host name.
Status NormalizeScheme(const char* key, std::string* host) {
  const size_t sep = host->find("://");
  if (sep == std::string::npos) return Status::OK();
  const std::string scheme = host->substr(0, sep);
  const bool word = !scheme.empty() && LowerAscii(scheme.front()) >= 'a' && LowerAscii(scheme.front()) <= 'z' &&
                    scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789+-.") == std::string::npos;
  if (!word) return Status::OK();  // not a scheme: the host text fails later as it stands
  const std::string lower = Lower(scheme);
  if (lower != "http" && lower != "https") {
    return Status::Error(std::string("invalid ") + key + " in the config: the scheme \"" + scheme +
                         "://\" is neither http:// nor https://");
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

// The warning for an unknown key, naming the known key it is closest to
// when it is a near miss (at most two edits, one for keys of up to five
// letters).
std::string UnknownKeyWarning(const std::string& key, const std::string& path) {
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

// Reads and decodes the file at `path` into *cfg; *unknown gets the keys no
// field takes.
Status ReadConfigFile(const std::string& path, Config* cfg, std::vector<std::string>* unknown) {
  // O_NONBLOCK: a FIFO named as the configuration must not hang the open;
  // it is refused below, as is anything but a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  ScopeGuard closer([fd] { ::close(fd); });
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(sb.st_mode)) return Status::Error("open " + path + ": not a regular file");
  if ((sb.st_mode & 0044) != 0) {
    // The file holds the private key; the run goes on, as the user may mean it.
    // A warning that cannot be written stops nothing.
    (void)FdWriter(2).Write("warning: " + path +
                      " can be read by group or others and holds the private key: chmod 600 " +
                      path + "\n");
  }
  if (Status st = Decode(fd, path, cfg, unknown); !st.ok())
    return Status::Error("config is invalid json format: " + st.message());
  return Status::OK();
}

// The checks and defaults after the keys are in; `path` is the file read
// (empty: none, the keys came from the environment).
Status CheckConfig(const std::string& path, Config* cfg) {
  if (cfg->PublicKey.empty() || cfg->PrivateKey.empty())
    return Status::Error("invalid public_key/private_key in the config: " + path);
  if (cfg->ApiHost.empty()) return Status::Error("invalid api host in the config: " + path);
  if (cfg->ProxyHost.empty()) return Status::Error("invalid proxy host in the config: " + path);
  if (Status st = NormalizeScheme("api_host", &cfg->ApiHost); !st.ok()) return st;
  if (Status st = NormalizeScheme("proxy_host", &cfg->ProxyHost); !st.ok()) return st;
  // The default port follows the scheme: a TLS proxy listens on 443.
  if (cfg->Port <= 0) cfg->Port = ProxyOverTLS(*cfg) ? 443 : 80;
  if (cfg->Threads < 1 || cfg->Threads > 999) cfg->Threads = 20;
  return Status::OK();
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}


}  // namespace

bool ProxyOverTLS(const Config& cfg) { return cfg.ProxyHost.rfind("https://", 0) == 0; }

Status parse_config(const std::string& conf_path, Config* cfg) {
  const std::string path = conf_path.empty() ? CONFIG : conf_path;
  std::vector<std::string> unknown;
  if (Status st = ReadConfigFile(path, cfg, &unknown); !st.ok()) return st;
  return CheckConfig(path, cfg);
}

ConfigEnv ConfigEnv::FromProcess() {
  ConfigEnv e;
  e.config = Getenv("OSTREL_CONFIG");
  e.public_key = Getenv("OSTREL_PUBLIC_KEY");
  e.private_key = Getenv("OSTREL_PRIVATE_KEY");
  e.api_host = Getenv("OSTREL_API_HOST");
  e.proxy_host = Getenv("OSTREL_PROXY_HOST");
  e.xdg_config_home = Getenv("XDG_CONFIG_HOME");
  e.home = Getenv("HOME");
  return e;
}

bool ConfigEnv::HasAllKeys() const {
  return !public_key.empty() && !private_key.empty() && !api_host.empty() && !proxy_host.empty();
}

ConfigSource FindConfig(const std::string& conf_path, const ConfigEnv& env) {
  if (!conf_path.empty()) return {conf_path, true};
  if (!env.config.empty()) return {env.config, true};
  if (Exists(CONFIG)) return {CONFIG, false};
  std::string base;
  if (!env.xdg_config_home.empty() && env.xdg_config_home[0] == '/') {
    base = env.xdg_config_home;
  } else if (!env.home.empty()) {
    base = env.home + "/.config";
  } else {
    return {CONFIG, false};  // nowhere else to look
  }
  return {base + "/ostrelmgr/" + CONFIG, false};
}

Status LoadConfig(const std::string& conf_path, const ConfigEnv& env, bool optional, Config* cfg,
                  ConfigLoad* load) {
  const ConfigSource src = FindConfig(conf_path, env);
  if (src.named || Exists(src.path)) {
    std::vector<std::string> unknown;
    Status st = ReadConfigFile(src.path, cfg, &unknown);
    for (const std::string& key : unknown)
      load->warnings.push_back(UnknownKeyWarning(key, src.path));
    if (!st.ok()) return st;
    load->path = src.path;
  } else if (!env.HasAllKeys()) {
    if (optional) return Status::OK();
    Status st = PathError("open", src.path, ENOENT);
    if (src.path == CONFIG) return st;
    return Status::Error(st.message() + " (and there is no " + CONFIG +
                         " in the working directory)");
  }
  // The environment's keys win over the file's.
  if (!env.public_key.empty()) cfg->PublicKey = env.public_key;
  if (!env.private_key.empty()) cfg->PrivateKey = env.private_key;
  if (!env.api_host.empty()) cfg->ApiHost = env.api_host;
  if (!env.proxy_host.empty()) cfg->ProxyHost = env.proxy_host;
  return CheckConfig(load->path, cfg);
}

}  // namespace ostrel
