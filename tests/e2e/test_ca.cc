/*
 * Makes a certificate authority in memory when constructed, then issues server certificates signed
 * with its key and writes them out as PEM. Both kinds of certificate start from the same unsigned
 * base; the caller then sets the issuer, adds the extensions and signs last, because the signature
 * covers everything set before it. A constructor can return no status, so a failure there leaves
 * the certificate empty, and the writing and issuing methods check for that before they use it.
 */
#include "e2e/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

namespace ostrel::e2e {
namespace {

// With these deleters the OpenSSL objects are freed on every early return.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// Adds one extension in OpenSSL's configuration syntax, issued by `issuer`
// (the certificate itself for the CA).
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the keys behind computed values: "hash" is taken from the subject's
  // public key, "keyid" from the issuer's key identifier. So the public key must be set before
  // this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked; -1
  // appends it.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, not yet signed or extended.
Cert NewCert(EVP_PKEY* key, const std::string& cn) {
  Cert c(X509_new());
  if (!c) return c;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The number is copied into the serial the certificate already owns, so the BIGNUM is still
  // freed here; BN_free accepts null.
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get())) != nullptr;
  BN_free(bn);
  // After the first failure the remaining steps are skipped. Extensions need version 3.
  ok = ok && X509_set_version(c.get(), X509_VERSION_3) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(c.get(), key) == 1;
  // This name belongs to the certificate: it is edited in place and must not be freed.
  X509_NAME* name = X509_get_subject_name(c.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                        0) == 1;
  if (!ok) c.reset();
  return c;
}

Status WritePem(const std::string& path, mode_t mode, const std::function<bool(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Status::Error("cannot create " + path);
  ::chmod(path.c_str(), mode);
  const bool ok = write(f);
  // Buffered bytes may fail to reach the disk only at the close, so its result counts too. It runs
  // before the check so that a failed write still closes the file.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return Status::Error("cannot write " + path);
  return Status::OK();
}

}  // namespace

struct TestCA::Impl {
  Key key;
  Cert cert;
};

TestCA::TestCA(const std::string& common_name) : impl_(new Impl) {
  impl_->key = NewKey();
  if (!impl_->key) return;
  Cert c = NewCert(impl_->key.get(), common_name);
  if (!c) return;
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  const bool ok = AddExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                  AddExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  AddExt(c.get(), c.get(), NID_subject_key_identifier, "hash") &&
                  X509_sign(c.get(), impl_->key.get(), EVP_sha256()) > 0;
  // Stored only once signed, so a half-built certificate never makes ok() true.
  if (ok) impl_->cert = std::move(c);
}

// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
TestCA::~TestCA() = default;

bool TestCA::ok() const { return impl_->key && impl_->cert; }

Status TestCA::WriteCert(const std::string& path) const {
  if (!ok()) return Status::Error("the test CA could not be made");
  return WritePem(path, 0644, [&](FILE* f) { return PEM_write_X509(f, impl_->cert.get()) == 1; });
}

Status TestCA::Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
                     const std::string& cert_path, const std::string& key_path) const {
  if (!ok()) return Status::Error("the test CA could not be made");
  Key key = NewKey();
  if (!key) return Status::Error("cannot make a server key");
  const std::string cn = dns_names.empty() ? (ips.empty() ? "server" : ips.front()) : dns_names.front();
  Cert c = NewCert(key.get(), cn);
  if (!c) return Status::Error("cannot make a server certificate");
  std::string san;
  for (const std::string& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  X509* ca = impl_->cert.get();
  bool signed_ok = X509_set_issuer_name(c.get(), X509_get_subject_name(ca)) == 1 &&
                   AddExt(c.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
                   AddExt(c.get(), ca, NID_key_usage, "critical,digitalSignature") &&
                   AddExt(c.get(), ca, NID_ext_key_usage, "serverAuth") &&
                   AddExt(c.get(), ca, NID_authority_key_identifier, "keyid") &&
                   (san.empty() || AddExt(c.get(), ca, NID_subject_alt_name, san)) &&
                   X509_sign(c.get(), impl_->key.get(), EVP_sha256()) > 0;
  if (!signed_ok) return Status::Error("cannot sign the server certificate");
  if (Status st = WritePem(cert_path, 0644, [&](FILE* f) { return PEM_write_X509(f, c.get()) == 1; });
      !st.ok()) {
    return st;
  }
  // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
  return WritePem(key_path, 0600, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

}  // namespace ostrel::e2e
