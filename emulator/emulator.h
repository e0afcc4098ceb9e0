// ostrelemu: a local emulator of the archive-storage service, a real HTTP
// server on loopback (cpp-httplib) with two listeners:
//
//   management API  GET /?Action=CreateVault|DeleteVault|DescribeVault&...
//                   signed with the SHA-1 query signature; replies are the
//                   CommonMessage records, RetCode 0 on success.
//   data proxy      the vault is the first label of the Host header; list,
//                   activate, delete, download (signed URL, Expires checked),
//                   size probe (HEAD), ranged GET (206 with exactly the bytes
//                   asked), single PUT, multipart init / part / finish.
//                   Every reply carries X-SessionId; failures are a JSON
//                   ProxyMessage.
//
// Every request's signature is recomputed with the tool's own signing code
// and compared; a wrong signature, an unknown public key or an expired URL
// is answered 403 with a JSON reason.
//
// Storage lives under Options::data_dir and survives a restart, uploads in
// progress included. Bodies are streamed to and from disk in chunks; an
// archive is never held whole in memory.
//
// For tests the emulator keeps a request log and takes fault injections: the
// next N requests of a kind answer a chosen status, drop the connection,
// omit the Etag header, stall, ignore the Range header, send a body with one
// byte inverted, or name another ETag in a put or finish reply; a stored
// archive can be damaged in place. The same is
// reachable from outside the process through the loopback-only control
// endpoint under /_control/ on the management port (see control_api.h).
//
// Thread safety: every public member may be called from any thread while the
// server runs. Start and Stop must not race each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "emulator/archive_hash.h"
#include "emulator/faults.h"
#include "emulator/link.h"
#include "emulator/request_log.h"
#include "service/replies.h"

namespace ostrel::emu {

// The account the emulator serves unless told otherwise. These are test
// keys of a local emulator, not secrets; tests and the demo rely on them.
inline constexpr const char* kDefaultPublicKey = "emu-public-key-0000";
inline constexpr const char* kDefaultPrivateKey = "emu-private-key-0000";

struct Options {
  std::string data_dir;           // created when missing
  std::string host = "127.0.0.1"; // both listeners bind here
  int api_port = 0;               // 0: pick a free port
  int proxy_port = 0;             // 0: pick a free port
  std::string public_key = kDefaultPublicKey;
  std::string private_key = kDefaultPrivateKey;
  // Most archives one list page returns, whatever Limit asks for; the tool
  // pages on with NextMarker. Tests lower it to exercise paging.
  int64_t max_list_page = 1000;
  // Per read and per write on a connection: a peer silent this long is
  // dropped. Generous, as the tool's own limits are 300 s.
  int io_timeout_sec = 300;
  // Idle keep-alive connections are closed after this.
  int keep_alive_sec = 30;
  // The request log keeps this many of the latest requests; 0 keeps all.
  size_t max_logged_requests = 0;
  // PEM files of a certificate chain and its key: both listeners then speak
  // only TLS. The certificate must name 127.0.0.1 (the management API) and
  // the vault hosts (VaultHost(), e.g. "*.ostrelemu.local").
  std::string tls_cert;
  std::string tls_key;
  // The PEM bundle a configuration names as ca_file to trust tls_cert;
  // empty: tls_cert itself (a self-signed certificate, or a chain that ends
  // in its CA).
  std::string tls_ca;
  bool tls() const { return !tls_cert.empty(); }
  // A wide-area link: each reply's first byte waits latency_ms (a round
  // trip; a new connection's first reply twice, for the handshake), and each
  // connection sends and receives at most conn_rate bytes
  // per second in each direction; link_rate caps all connections together,
  // each direction on its own, as the one line they share. 0: off.
  int64_t latency_ms = 0;
  int64_t conn_rate = 0;
  int64_t link_rate = 0;
};

class Server;  // the wiring behind the facade (server.h)

class Emulator {
 public:
  explicit Emulator(Options options);
  ~Emulator();  // Stop()
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Loads the storage under data_dir (finishing the clean-up of anything a
  // crash left half-done), binds both listeners and starts serving. Fails
  // with a clear text when the directory is unusable or a port is taken.
  Status Start();
  // Stops accepting, ends stalled faults and open connections, joins every
  // thread. Idempotent.
  void Stop();

  int api_port() const;
  int proxy_port() const;
  const Options& options() const;

  // The text of a ready-to-use configuration file for the tool: the account
  // keys, api_host and proxy_host on this emulator's ports, and
  // indicated_host naming `vault` (the proxy is addressed by IP, so the
  // vault travels in the Host header). Over TLS both hosts begin with
  // "https://" and ca_file names the trusted certificates (an absolute
  // path). `private_key_shown` false writes
  // "***" in place of the private key (for printing on a terminal).
  std::string ConfigText(const std::string& vault, bool private_key_shown = true) const;
  // The Host header the tool sends for `vault` with that configuration.
  static std::string VaultHost(const std::string& vault);

  // --- fault injection and request log (tests) ---
  FaultPlan& faults();
  RequestLog& requests();
  // What the wide-area link held back so far.
  LinkStats link_stats() const;

  // --- storage, for seeding and checking in tests ---
  Status CreateVault(const std::string& vault);
  // Stores the content of local file `path` as an archive (replacing one of
  // the same name), as a single PUT would.
  Status StoreArchive(const std::string& vault, const std::string& archive,
                      const std::string& path, const std::string& mime_type = "");
  // The archive's description, as listed.
  Status DescribeArchive(const std::string& vault, const std::string& archive,
                         ArchiveInfo* info) const;
  // Streams the archive's bytes to `sink` in chunks of at most 1 MiB.
  Status ReadArchive(const std::string& vault, const std::string& archive,
                     const std::function<Status(const char*, size_t)>& sink) const;
  // SHA-256 of the archive's bytes, 64 lower-case hex digits.
  Status ArchiveSha256(const std::string& vault, const std::string& archive,
                       std::string* hex) const;
  // Inverts `length` bytes of the stored archive from `offset` in place; its
  // listed Hash stays what it was (damage at rest).
  Status DamageArchive(const std::string& vault, const std::string& archive, int64_t offset,
                       int64_t length = 1);
  // Names of the archives of `vault`, in list order.
  std::vector<std::string> ArchiveNames(const std::string& vault) const;
  // Upload ids of multipart uploads not yet finished, of every vault.
  std::vector<std::string> OpenUploads() const;

 private:
  Options options_;
  std::unique_ptr<Server> server_;
};

}  // namespace ostrel::emu
