#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "base/ascii.h"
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

Status Decode(int fd, const std::string& path, Config* cfg) {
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
    if (!f) continue;
    Status st = Assign(*f, value, cfg);
    if (!st.ok() && first.ok()) first = st;  // later members are still taken
  }
  return first;
}

}  // namespace

bool ProxyOverTLS(const Config& cfg) { return cfg.ProxyHost.rfind("https://", 0) == 0; }

Status parse_config(const std::string& conf_path, Config* cfg) {
  const std::string path = conf_path.empty() ? CONFIG : conf_path;
  // O_NONBLOCK: a FIFO named as the configuration must not hang the open;
  // it is refused below, as is anything but a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  ScopeGuard closer([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + path + ": not a regular file");
  if ((st.st_mode & 0044) != 0) {
    // The file holds the private key; the run goes on, as the user may mean it.
    FdWriter(2).Write("warning: " + path +
                      " can be read by group or others and holds the private key: chmod 600 " +
                      path + "\n");
  }

  if (Status st = Decode(fd, path, cfg); !st.ok())
    return Status::Error("config is invalid json format: " + st.message());
  if (cfg->PublicKey.empty() || cfg->PrivateKey.empty())
    return Status::Error(std::string("invalid public_key/private_key in the config: ") + CONFIG);
  if (cfg->ApiHost.empty())
    return Status::Error(std::string("invalid api host in the config: ") + CONFIG);
  if (cfg->ProxyHost.empty())
    return Status::Error(std::string("invalid proxy host in the config: ") + CONFIG);
  // The default port follows the scheme: a TLS proxy listens on 443.
  if (cfg->Port <= 0) cfg->Port = ProxyOverTLS(*cfg) ? 443 : 80;
  if (cfg->Threads < 1 || cfg->Threads > 999) cfg->Threads = 20;
  return Status::OK();
}

}  // namespace ostrel
