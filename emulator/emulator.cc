/*
 * Puts one object in front of the running server: it starts and stops the Server it owns, writes a
 * client configuration for it, and reaches the server's storage, fault plan and request log
 * directly, without HTTP. Storing an archive runs BeginPut, one Append per chunk, then CommitPut.
 * Hashing is built on ReadArchive, which feeds a caller's sink chunk by chunk.
 */
#include "emulator/emulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/syserror.h"
#include "emulator/server.h"

namespace ostrel::emu {
namespace {

Status ToStatus(const Outcome& o) { return o.ok() ? Status::OK() : Status::Error(o.message); }

}  // namespace

// Members are initialised in declaration order, so options_ takes its copy before the parameter is
// moved into the Server. Swapping the two members in the class would make options_ copy moved-from
// strings.
Emulator::Emulator(Options options) : options_(options), server_(new Server(std::move(options))) {}

Emulator::~Emulator() { Stop(); }

Status Emulator::Start() { return server_->Start(); }
void Emulator::Stop() { server_->Stop(); }

int Emulator::api_port() const { return server_->api_port(); }
int Emulator::proxy_port() const { return server_->proxy_port(); }
const Options& Emulator::options() const { return options_; }

std::string Emulator::VaultHost(const std::string& vault) { return vault + ".ostrelemu.local"; }

std::string Emulator::ConfigText(const std::string& vault, bool private_key_shown) const {
  nlohmann::ordered_json j;
  j["public_key"] = options_.public_key;
  j["private_key"] = private_key_shown ? options_.private_key : "***";
  const std::string scheme = options_.tls() ? "https://" : "";
  // The ports come from the server, as options_ may hold 0, the request for a free port.
  j["api_host"] = scheme + options_.host + ":" + std::to_string(api_port());
  j["proxy_host"] = scheme + options_.host + ":" + std::to_string(proxy_port());
  j["indicated_host"] = VaultHost(vault);
  j["port"] = proxy_port();
  if (options_.tls()) {
    std::error_code ec;
    // A relative path is made absolute so that the configuration also works from another
    // directory; if absolute() fails, the path goes in as configured.
    const std::string ca = options_.tls_ca.empty() ? options_.tls_cert : options_.tls_ca;
    const std::filesystem::path abs = std::filesystem::absolute(ca, ec);
    j["ca_file"] = ec ? ca : abs.string();
  }
  return j.dump(2) + "\n";
}

FaultPlan& Emulator::faults() { return server_->state().faults(); }
RequestLog& Emulator::requests() { return server_->state().log(); }
LinkStats Emulator::link_stats() const { return server_->state().link().stats(); }

Status Emulator::CreateVault(const std::string& vault) {
  VaultInfo info;
  return ToStatus(server_->state().storage().CreateVault(vault, &info));
}

Status Emulator::StoreArchive(const std::string& vault, const std::string& archive,
                              const std::string& path, const std::string& mime_type) {
  Storage& storage = server_->state().storage();
  std::unique_ptr<Staging> staging;
  // Staging opens before the local file, so a refused vault or name is reported without touching
  // the file.
  Outcome o = storage.BeginPut(vault, archive, &staging);
  if (!o.ok()) return ToStatus(o);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string buf(1 << 20, '\0');
  Status st;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) st = PathError("read", path, errno);
    if (r <= 0) break;
    st = staging->Append(buf.data(), static_cast<size_t>(r));
    if (!st.ok()) break;
  }
  ::close(fd);
  if (!st.ok()) return st;
  ArchiveInfo info;
  // Reached only after the whole file is staged; an earlier return destroys staging without a
  // commit.
  return ToStatus(storage.CommitPut(vault, archive, mime_type, std::move(staging), &info));
}

Status Emulator::DescribeArchive(const std::string& vault, const std::string& archive,
                                 ArchiveInfo* info) const {
  return ToStatus(server_->state().storage().FindArchive(vault, archive, info, nullptr));
}

Status Emulator::ReadArchive(const std::string& vault, const std::string& archive,
                             const std::function<Status(const char*, size_t)>& sink) const {
  std::shared_ptr<StoredObject> object;
  Outcome o = server_->state().storage().FindArchive(vault, archive, nullptr, &object);
  if (!o.ok()) return ToStatus(o);
  ObjectReader reader(object);
  std::string buf(1 << 20, '\0');
  // off moves by what was read, so a short read only means another round. A 2.5 MiB archive with
  // full reads reaches sink at offsets 0, 1 MiB and 2 MiB, the last time with 0.5 MiB; an empty
  // one never calls it.
  for (int64_t off = 0; off < reader.size();) {
    size_t got = 0;
    Status st = reader.ReadAt(off, buf.data(), buf.size(), &got);
    if (!st.ok()) return st;
    st = sink(buf.data(), got);
    if (!st.ok()) return st;
    off += static_cast<int64_t>(got);
  }
  return Status::OK();
}

Status Emulator::ArchiveSha256(const std::string& vault, const std::string& archive,
                               std::string* hex) const {
  Sha256Hasher h;
  Status st = ReadArchive(vault, archive, [&](const char* d, size_t n) {
    h.Update(d, n);
    return Status::OK();
  });
  // hex is written only after a complete read, so a failure leaves it untouched.
  if (!st.ok()) return st;
  *hex = h.FinalHex();
  return Status::OK();
}

Status Emulator::DamageArchive(const std::string& vault, const std::string& archive,
                               int64_t offset, int64_t length) {
  return ToStatus(server_->state().storage().DamageArchive(vault, archive, offset, length));
}

std::vector<std::string> Emulator::ArchiveNames(const std::string& vault) const {
  return server_->state().storage().ArchiveNames(vault);
}

std::vector<std::string> Emulator::OpenUploads() const {
  return server_->state().storage().OpenUploads();
}

}  // namespace ostrel::emu
