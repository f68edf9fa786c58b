/*
 * Checks the SipHash function and the host id built from it. The hash is compared with fixed 2-4
 * test vectors and then with OpenSSL's SipHash, for two pairs of round counts and random messages.
 * The host id tests rely on that: they recompute the hash of a name with siphash and compare it
 * with the hex digits in the id. The last test puts a fake environment in place and reads the host
 * name through it.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ids/host_id.h"
#include "ids/siphash.h"
#include "platform/env.h"
#include "support/fake_env.h"

namespace qm::ids {
namespace {

// Byte i has the value i, which is the message form that the vector table below is defined for.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// Key 00 01 .. 0f as the two little-endian words.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
// The key bytes are read low byte first, so 08, the first byte of the second half, is the lowest
// byte of this word.
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Entries of the reference implementation's SipHash-2-4 table: the output bytes for the message
// 00 01 .. (n-1).
struct Vector {
  std::size_t length;
  std::array<std::uint8_t, 8> bytes;
};
// The lengths lie around the 8-byte word size of the hash: empty, one byte, one short of a word,
// exactly one word, and longer messages that end in a partial word.
constexpr Vector kVectors[] = {
    {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
    {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
    {7, {0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab}},
    {8, {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93}},
    {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
    {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
};

TEST(Platform, SipHash24MatchesPublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.length);
    std::uint64_t expected = 0;
    // Going from the last byte to the first leaves byte 0 lowest. For the empty message this gives
    // 0x726fdb47dd0e0e31.
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | v.bytes[i];
    EXPECT_EQ(siphash(kK0, kK1, 2, 4, counting_bytes(v.length)), expected);
  }
}

// OpenSSL's SipHash with the given round counts, as an independent implementation.
std::uint64_t openssl_siphash(std::uint64_t k0, std::uint64_t k1, unsigned c, unsigned d,
                              const std::vector<std::uint8_t>& msg) {
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 8; ++i) {
    // Splits each word low byte first, the byte order SipHash uses to read its 16-byte key.
    key[i] = static_cast<std::uint8_t>(k0 >> (8 * i));
    key[8 + i] = static_cast<std::uint8_t>(k1 >> (8 * i));
  }
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
  EXPECT_TRUE(mac);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  // OpenSSL's SipHash gives 16 bytes unless told otherwise, so the size is set to 8 to get the
  // 64-bit form. The parameter list stores the addresses of size, c and d, which must stay alive
  // until EVP_MAC_init has read them.
  unsigned size = 8;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
      OSSL_PARAM_construct_end(),
  };
  EXPECT_EQ(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx.get(), msg.data(), msg.size()), 1);
  std::array<std::uint8_t, 8> out{};
  std::size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()), 1);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(Platform, SipHashRoundCountsAgreeWithOpenSsl) {
  // The fixed seed gives the same messages and keys on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (const auto& [c, d] : {std::pair{1, 3}, std::pair{2, 4}}) {
    // SipHash mixes in the message length modulo 256, so 255, 256 and 300 check the wrap, and 7, 8
    // and 9 check the word boundary.
    for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 255u, 256u, 300u}) {
      SCOPED_TRACE(testing::Message() << c << "-" << d << " len " << len);
      std::vector<std::uint8_t> msg(len);
      for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
      const std::uint64_t k0 = rng(), k1 = rng();
      EXPECT_EQ(siphash(k0, k1, c, d, msg), openssl_siphash(k0, k1, c, d, msg));
      EXPECT_EQ(siphash(0, 0, c, d, msg), openssl_siphash(0, 0, c, d, msg));
    }
  }
}

TEST(HostId, HashesTheHostNameOrUnknown) {
  EXPECT_EQ(host_id_for("myhost"), "h_d5aa704680dc17b2");
  EXPECT_EQ(host_id_for(std::nullopt), "h_989c0a2eb6cf1d7e");
  // A missing name and a name that is not UTF-8 both get the id of the literal name "unknown".
  EXPECT_EQ(host_id_for("unknown"), host_id_for(std::nullopt));
  EXPECT_EQ(host_id_for(std::string("bad\xFF")), host_id_for(std::nullopt));
  EXPECT_NE(host_id_for("myhost2"), host_id_for("myhost"));

  // Hex without leading zeros: scan names until one hashes below 2^60.
  for (int i = 0;; ++i) {
    const std::string name = "host-" + std::to_string(i);
    std::vector<std::uint8_t> bytes(name.begin(), name.end());
    // The hash input is the name followed by one FF byte; without it the value would not match the
    // id.
    bytes.push_back(0xFF);
    const std::uint64_t h = siphash(0, 0, 1, 3, bytes);
    // A value with any of its top four bits set fills all 16 hex digits. About one name in sixteen
    // passes this test, so the loop ends after a few names.
    if (h >> 60 != 0) continue;
    const std::string id = host_id_for(name);
    // A full id has 18 characters, "h_" and 16 digits, so a smaller hash must give a shorter id
    // with no zero padding.
    EXPECT_LT(id.size(), 18u);
    EXPECT_NE(id[2], '0');
    EXPECT_EQ(std::stoull(id.substr(2), nullptr, 16), h);
    break;
  }
}

TEST(HostId, ReadsTheEnvironment) {
  auto env = std::make_shared<test::FakeEnv>();
  platform::set_env(env);
  // The destructor takes the fake out again when the test ends, including on an early return, so
  // later tests do not read it.
  struct Restore {
    ~Restore() { platform::set_env(nullptr); }
  } restore;
  env->host = "myhost";
  EXPECT_EQ(host_id(), "h_d5aa704680dc17b2");
  env->host.reset();
  EXPECT_EQ(host_id(), "h_989c0a2eb6cf1d7e");
}

}  // namespace
}  // namespace qm::ids
