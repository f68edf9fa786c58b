/*
 * Builds a throwaway certificate chain in memory and writes it out as PEM. The authority signs
 * itself, then signs the server certificate, whose issuer name and key identifier come from the
 * authority, so the authority has to be complete first. Each OpenSSL object is held by a pointer
 * that frees it, and checked failures end the program.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace qm::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

[[noreturn]] void ca_fail(const char* what) {
  std::fprintf(stderr, "make_test_ca: %s failed\n", what);
  std::abort();
}

PkeyPtr new_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) ca_fail("EVP_EC_gen");
  return key;
}

// `value` uses OpenSSL's configuration syntax, where a "critical," prefix marks the extension
// critical. The context supplies the certificates from which the key identifiers are derived.
// X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) ca_fail("X509_add_ext");
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer; the caller sets the issuer and extensions,
// then signs.
X509Ptr new_cert(const char* common_name, EVP_PKEY* key, long serial) {
  X509Ptr cert(X509_new());
  if (!cert) ca_fail("X509_new");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

// Writes the certificate if one is given, otherwise the key; the null cipher leaves the key
// unencrypted.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) ca_fail("fopen");
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) ca_fail("PEM_write");
}

}  // namespace

TestCa make_test_ca(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Keeps counting across calls, so authorities of the same name don't reuse serials: the first
  // call uses 1 and 2, the next 3 and 4.
  static long serial = 1;

  PkeyPtr ca_key = new_p256_key();
  X509Ptr ca = new_cert("Quillmere Test CA", ca_key.get(), serial++);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions.
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) ca_fail("X509_sign (CA)");

  PkeyPtr leaf_key = new_p256_key();
  X509Ptr leaf = new_cert("127.0.0.1", leaf_key.get(), serial++);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Clients connect by address, and an address is matched against an IP entry, not a DNS one.
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Copies the authority's subject key identifier, which must therefore already be set.
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) ca_fail("X509_sign (server)");

  TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem(out.ca_cert, ca.get(), nullptr);
  write_pem(out.server_cert, leaf.get(), nullptr);
  write_pem(out.server_key, nullptr, leaf_key.get());
  return out;
}

}  // namespace qm::test
