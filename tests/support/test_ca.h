#pragma once
// A certificate authority made at test time (OpenSSL, P-256 keys) and one server certificate it
// signed for 127.0.0.1 and localhost, written as PEM files into a folder the caller owns. Valid from
// an hour ago for a day. Nothing is taken from the system's store.

#include <filesystem>

namespace qm::test {

struct TestCa {
  std::filesystem::path ca_cert;      // the authority's certificate: the client's CA bundle
  std::filesystem::path server_cert;  // the loopback server's certificate
  std::filesystem::path server_key;   // its private key (unencrypted)
};

// Writes ca.pem, server.pem and server-key.pem into `dir` (created when missing). Aborts the test
// program when OpenSSL fails: nothing else in a test can go on without them.
TestCa make_test_ca(const std::filesystem::path& dir);

}  // namespace qm::test
