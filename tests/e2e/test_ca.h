// A throw-away certificate authority for TLS tests: a fresh P-256 key and a
// self-signed CA certificate made in memory, which issues server
// certificates for the names a test asks for. Nothing is committed to the
// repository; every key lives only as long as the test's files.
//
//   TestCA ca("ostrel test CA");
//   ASSERT_TRUE(ca.WriteCert(dir + "/ca.pem").ok());
//   ASSERT_TRUE(ca.Issue({"*.ostrelemu.local"}, {"127.0.0.1"}, dir + "/server.pem",
//                        dir + "/server.key").ok());
//
// Not thread-safe; one per test or fixture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace ostrel::e2e {

class TestCA {
 public:
  explicit TestCA(const std::string& common_name);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // False when OpenSSL could not make the key or the certificate.
  bool ok() const;

  // Writes the CA's certificate (PEM): the ca_file that trusts it.
  Status WriteCert(const std::string& path) const;

  // Issues a server certificate, valid from an hour ago for a day, for the
  // DNS names (wildcards allowed) and IP addresses given, and writes it
  // (PEM, the server's certificate only) and its new private key (PEM, mode
  // 0600).
  Status Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
               const std::string& cert_path, const std::string& key_path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::e2e
