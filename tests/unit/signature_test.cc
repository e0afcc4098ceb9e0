// Signing vectors were computed outside this code:
//   printf 'GET\n\n\n\n/v/a' | openssl dgst -sha1 -hmac secret -binary | base64
//   printf 'ActionDeleteVaultPublicKeyPVaultNameVK' | openssl dgst -sha1
#include "service/signature.h"

#include <gtest/gtest.h>

#include "emulator/query.h"

namespace ostrel {
namespace {

// Pins two signing schemes against fixed vectors. The proxy scheme is a base64 HMAC-SHA1 over a
// text built from the method, header fields, canonicalized extra headers and resource; the gateway
// scheme is a hex SHA-1 over sorted query names and values with the private key appended. The
// pieces are checked alone, then together: GenApiUrl signs a query into a URL, and ParseQuery with
// VerifyApiGatewayQuery takes it apart again.
TEST(SignatureProxy, MatchesIndependentHmacVectors) {
  // The table holds bare pointers into these two strings, so both must stay alive and unchanged
  // until the last case has run.
  const std::string key64(64, 'k'), key65(65, 'k');
  const char* kKey64 = key64.c_str();
  const char* kKey65 = key65.c_str();
  // Signed as "x-varkel-a:b\nx-varkel-meta:v1\n": the second name moves to the front, and the
  // blanks and the tab around v1 are gone.
  const VarkelHeaders extra = {{"X-Varkel-Meta", "  v1 \t"}, {"x-varkel-a", "b"}};
  struct Case {
    const char* method;
    const char* mime;
    const char* resource;
    const char* key;
    const VarkelHeaders* headers;
    const char* want;
  } cases[] = {
      // method, four line breaks, resource
      {"GET", "", "/v/a", "secret", nullptr, "UAHZ8Hgjeb67qu7wQtfCvf0Phgk="},
      // the content type comes before the (empty) date; names unescaped
      {"PUT", "application/octet-stream", "/my vault/dir/f?x.txt", "pr1vate+key", nullptr,
       "oNIo7DXMQEF4iQYzLTBm3peigYQ="},
      // headers lower-cased, sorted, values trimmed
      {"POST", "", "/v/", "k", &extra, "Xk88ab1P+8mxHsmdp7CRzUVDLpA="},
      // non-ASCII bytes signed as they are
      {"HEAD", "", "/v/\xc3\xa9t\xc3\xa9", "k", nullptr, "630g+gO6FOdl+Ae55f9YHwQODAw="},
      // a key of SHA-1's whole block, and one longer (hashed first)
      {"GET", "", "/v/a", kKey64, nullptr, "zfus/6csP6q1e7m0BOsgL9Hozg8="},
      {"GET", "", "/v/a", kKey65, nullptr, "T97SFwee3NrF+DLdMfGcDUOwUEA="},
  };
  // Twice, the second time backwards: a key signed with before gives the
  // same signatures when it comes back after others.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      // With six cases, the second pass takes indexes 5, 4, ... 0, so "secret" is used last, after
      // the other keys.
      const Case& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
      std::string sig;
      ASSERT_TRUE(SignatureProxy(c.method, "", "", c.mime, c.resource, c.key, c.headers, &sig).ok());
      EXPECT_EQ(sig, c.want) << c.method << " " << c.resource;
      // A SHA-1 digest has 20 bytes; base64 turns them into seven groups of four characters, the
      // last one padded.
      EXPECT_EQ(sig.size(), 28u);
    }
  }
}

// Each argument is a different letter, so a swap would show: the third argument (d) is signed
// after the fourth (t).
TEST(SignatureProxy, StringToSignPutsMimeTypeBeforeDate) {
  EXPECT_EQ(ProxyStringToSign("PUT", "m", "d", "t", "/v/a", nullptr), "PUT\nm\nt\nd\n/v/a");
  // An empty field keeps its line break; dropping it would shift the fields after it and change
  // the signature.
  EXPECT_EQ(ProxyStringToSign("GET", "", "", "", "/v/a", nullptr), "GET\n\n\n\n/v/a");
}

// Lower-casing has to come before sorting: in byte order the raw names run X-B, X-C, x-a, while
// the signed text starts with x-a. A null map and an empty one both add nothing, but a header with
// an empty value still gets its line.
TEST(CanonicalizedVarkelHeaders, LowerSortedTrimmed) {
  EXPECT_EQ(CanonicalizedVarkelHeaders(nullptr), "");
  VarkelHeaders none;
  EXPECT_EQ(CanonicalizedVarkelHeaders(&none), "");
  VarkelHeaders h = {{"X-B", " 2 "}, {"x-a", "1"}, {"X-C", ""}};
  EXPECT_EQ(CanonicalizedVarkelHeaders(&h), "x-a:1\nx-b:2\nx-c:\n");
}

TEST(VarkelAuthorization, Form) {
  EXPECT_EQ(VarkelAuthorization("pub", "c2ln="), "Varkel pub:c2ln=");
}

// The text hashed is "ActionDeleteVaultPublicKeyPVaultNameVK": no separators, names in sorted
// order whatever order they were listed in, and the private key K at the end.
TEST(SignatureApiGateway, SortedNamesAndValuesThenKey) {
  Config cfg;
  cfg.PublicKey = "P";
  cfg.PrivateKey = "K";
  QueryValues q = {{"VaultName", "V"}, {"Action", "DeleteVault"}, {"PublicKey", "P"}};
  EXPECT_EQ(SignatureApiGateway(cfg, q), "8360daa65e792d2008b8b469a5dd56527295c941");
}

// The signature covers the raw value "my vault", while the URL carries it escaped as "my+vault".
// Type is empty but is both signed and sent.
TEST(GenApiUrl, QueryOrderEmptyValueAndBlank) {
  Config cfg;
  cfg.PublicKey = "pub";
  cfg.PrivateKey = "priv";
  cfg.ApiHost = "api.example.com:8080";
  QueryValues q = {{"Action", "CreateVault"}, {"VaultName", "my vault"}, {"Type", ""}};
  std::string url;
  ASSERT_TRUE(GenApiUrl(cfg, q, &url).ok());
  // printf 'ActionCreateVaultPublicKeypubTypeVaultNamemy vaultpriv' | openssl dgst -sha1
  EXPECT_EQ(url,
            "http://api.example.com:8080/?Action=CreateVault&PublicKey=pub"
            "&Signature=8672949aa4f325e4ced608d5c8ca08546e40273b&Type=&VaultName=my+vault");
  EXPECT_EQ(q.at("PublicKey"), "pub");  // the caller's map gets PublicKey
  // The signature goes into the URL only, since it is computed over the other pairs and must not
  // become one of them.
  EXPECT_EQ(q.count("Signature"), 0u);
}

TEST(GenApiUrl, BaseForms) {
  struct Case {
    const char* api_host;
    const char* prefix;  // what precedes "?"
  } cases[] = {
      {"api.example.com", "http://api.example.com/"},
      {"http://api.example.com", "http://api.example.com/"},
      {"api.example.com:81", "http://api.example.com:81/"},
      {"http://api.example.com:81", "http://api.example.com:81/"},
      {"api.example.com/gw", "http://api.example.com/gw/"},
      {"10.1.2.3:9000/gw/v1", "http://10.1.2.3:9000/gw/v1/"},
      // given with TLS, used as given
      {"https://api.example.com", "https://api.example.com/"},
      {"https://api.example.com:8443/gw", "https://api.example.com:8443/gw/"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.PublicKey = "pub";
    cfg.PrivateKey = "priv";
    cfg.ApiHost = c.api_host;
    QueryValues q = {{"Action", "DescribeVault"}};
    std::string url;
    ASSERT_TRUE(GenApiUrl(cfg, q, &url).ok()) << c.api_host;
    EXPECT_EQ(url.substr(0, url.find('?')), c.prefix) << c.api_host;
  }
}

TEST(GenApiUrl, BadPortFails) {
  Config cfg;
  cfg.ApiHost = "api.example.com:port";
  QueryValues q;
  std::string url;
  Status st = GenApiUrl(cfg, q, &url);
  ASSERT_FALSE(st.ok());
  // The error quotes the configured host, which tells the user which setting to correct.
  EXPECT_NE(st.message().find("api.example.com:port"), std::string::npos) << st.message();
}

// Round trip: "a b" travels as "a+b" and must be unescaped by ParseQuery before the check, or the
// recomputed signature would differ.
TEST(VerifyApiGatewayQuery, AcceptsOwnUrlRejectsTampering) {
  Config cfg;
  cfg.PublicKey = "pub";
  cfg.PrivateKey = "priv";
  cfg.ApiHost = "h";
  QueryValues q = {{"Action", "CreateVault"}, {"VaultName", "a b"}};
  std::string url;
  ASSERT_TRUE(GenApiUrl(cfg, q, &url).ok());
  QueryValues got;
  ASSERT_TRUE(ParseQuery(url.substr(url.find('?') + 1), &got));
  EXPECT_TRUE(VerifyApiGatewayQuery(got, "priv"));
  EXPECT_FALSE(VerifyApiGatewayQuery(got, "other"));
  // The Signature still in the map was made for "a b", so it no longer matches.
  got["VaultName"] = "a c";
  EXPECT_FALSE(VerifyApiGatewayQuery(got, "priv"));
  // A query with no signature at all is refused like one with a wrong signature.
  got.erase("Signature");
  EXPECT_FALSE(VerifyApiGatewayQuery(got, "priv"));
}

TEST(SignatureEqual, Basics) {
  EXPECT_TRUE(SignatureEqual("abc", "abc"));
  EXPECT_FALSE(SignatureEqual("abc", "abd"));
  // A matching prefix is not enough: the lengths must agree too.
  EXPECT_FALSE(SignatureEqual("abc", "ab"));
}

}  // namespace
}  // namespace ostrel
