/*
 * Checks the layer that keeps a token session in the platform's credential store, mostly on an
 * in-memory backend that can be told to fail. A save turns the session into JSON, encodes that as
 * UTF-16LE and writes it under one target; a load goes the other way. The tests hold save and
 * clear to reporting backend failures, while a load logs an unreadable entry and answers that
 * there is no session. The final tests choose the backend by a setting string and show when that
 * setting is read and where its mistakes surface.
 */
#include "auth/token_store.h"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/credential_backend.h"
#include "auth/credential_backend_blob.h"
#include "auth/credential_backend_memory.h"
#include "support/scoped_env_var.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "time/rfc3339.h"

namespace {

namespace auth = qm::auth;
using auth::MemoryCredentialBackend;
using auth::MemoryFault;
using auth::TokenSession;
using qm::error::AuthError;
using Store = auth::TokenStore;

constexpr const char* kLoadWarning = "Failed to load token session — treating as no session";

// The nine-digit fraction makes any loss of precision visible after a round trip. The user fields
// stay unset, so that tests can change one and recognise the new entry.
TokenSession store_sample() {
  TokenSession s;
  s.access_token = "access-0123456789abcdef";
  s.refresh_token = "refresh-0123456789abcdef";
  s.expires_utc = *qm::time::parse_rfc3339("2026-03-01T10:15:30.123456789Z");
  s.session_id = "sess-1";
  s.device_id = "dev-1";
  return s;
}

// Gives an empty string when the session cannot be written as JSON, so comparisons against it fail
// visibly.
std::string blob_json(const TokenSession& s) {
  const auto text = auth::session_to_blob_json(s);
  return text ? std::string(text->begin(), text->end()) : std::string();
}

auth::SecretBytes utf16le(std::string_view text) { return *auth::encode_credential_blob(text); }

void expect_same(const TokenSession& a, const TokenSession& b) {
  EXPECT_EQ(a.access_token, b.access_token);
  EXPECT_EQ(a.refresh_token, b.refresh_token);
  EXPECT_EQ(a.expires_utc.time_since_epoch().count(), b.expires_utc.time_since_epoch().count());
  EXPECT_EQ(a.token_type, b.token_type);
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_EQ(a.device_id, b.device_id);
  EXPECT_EQ(a.user_name, b.user_name);
  EXPECT_EQ(a.user_id, b.user_id);
}

// This fixture hides the store class of the same name, which is why the tests reach the real one
// through the alias Store.
class TokenStore : public ::testing::Test {
 protected:
  // Lets go of operations still held by a hang fault, which could otherwise keep their threads
  // blocked after the test.
  void TearDown() override { memory_->release_hangs(); }

  // Reads the bytes straight from the backend and not through the store under test, so it still
  // works while a fault makes every load fail. No entry and an undecodable entry both give
  // nullopt.
  std::optional<std::string> stored_json() const {
    const auto blob = memory_->stored(auth::kCredentialTarget);
    if (!blob) return std::nullopt;
    const auto text = auth::decode_credential_blob(*blob);
    return text ? std::optional<std::string>(std::string(text->begin(), text->end())) : std::nullopt;
  }

  // Declared before the store, which is built from it. Both share the backend, so the test can set
  // faults and inspect entries behind the store's back.
  std::shared_ptr<MemoryCredentialBackend> memory_ = std::make_shared<MemoryCredentialBackend>();
  Store tokens_{memory_};
};

// A load has two layers: the outer result says whether it worked, the inner optional whether there
// is a session. No entry is an ordinary state, so nothing is logged, and clearing it succeeds.
TEST_F(TokenStore, NoEntryIsNoSessionWithoutALogLineAndClearSucceeds) {
  qm::test::LogCapture capture;
  const auto loaded = tokens_.load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(tokens_.clear());
  EXPECT_TRUE(capture.for_target("auth::token_store").empty());
}

TEST_F(TokenStore, SaveLoadClearRoundTrip) {
  ASSERT_TRUE(tokens_.save(store_sample()));
  // The blob is the JSON text as UTF-16LE, with no terminating NUL.
  const auto blob = memory_->stored(auth::kCredentialTarget, 1);
  ASSERT_TRUE(blob);
  const std::string json = blob_json(store_sample());
  // The sample is plain ASCII, so each character takes two bytes, low byte first. The last byte is
  // 0 because it is the high half of the closing brace, not a terminator; the doubled length would
  // not match if one had been added.
  ASSERT_EQ(blob->size(), json.size() * 2);
  EXPECT_EQ((*blob)[0], '{');
  EXPECT_EQ((*blob)[1], 0);
  EXPECT_EQ(blob->back(), 0);
  EXPECT_EQ((*blob)[blob->size() - 2], '}');

  const auto loaded = tokens_.load();
  ASSERT_TRUE(loaded && *loaded);
  expect_same(**loaded, store_sample());

  TokenSession other = store_sample();
  other.user_name = "Ada Lovelace";
  ASSERT_TRUE(tokens_.save(other));
  EXPECT_EQ(tokens_.load().value()->user_name, "Ada Lovelace");

  ASSERT_TRUE(tokens_.clear());
  EXPECT_FALSE(memory_->stored(auth::kCredentialTarget));
  EXPECT_FALSE(tokens_.load().value());
}

// Bytes that are not valid UTF-16 get a warning and count as no session, so the user can sign in
// again. One blob has three bytes and so ends in half a unit; the other starts with 0xD83D, a high
// surrogate, followed by a brace where a low surrogate is needed.
TEST_F(TokenStore, UndecodableBlobIsLoggedAndReadsAsNoSession) {
  const auth::SecretBytes unpaired = {0x3D, 0xD8, '{', 0};  // a high surrogate followed by "{"
  const auth::SecretBytes odd = {'{', 0, '}'};
  for (const auto& blob : {odd, unpaired}) {
    memory_->put(auth::kCredentialTarget, 1, blob);
    qm::test::LogCapture capture;
    const auto loaded = tokens_.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    const auto* warn = capture.find(kLoadWarning, "auth::token_store");
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->level, qm::log::Level::warn);
    EXPECT_EQ(warn->field("error"), "Data is not UTF-8 encoded");
  }
  // The odd-blob fault answers an odd blob even over a good entry.
  ASSERT_TRUE(tokens_.save(store_sample()));
  memory_->set_fault(MemoryCredentialBackend::Op::Read, MemoryFault::odd_blob());
  qm::test::LogCapture capture;
  EXPECT_FALSE(tokens_.load().value());
  EXPECT_EQ(capture.count(kLoadWarning), 1u);
}

// Here the bytes decode but the text is not a session. The error goes back to the caller, so the
// load warning must not be logged as well.
TEST_F(TokenStore, StoredTextThatIsNotASessionIsAJsonError) {
  const struct {
    const char* text;
    const char* detail;  // empty: any
  } cases[] = {
      {"not json at all", ""},
      {R"({"access_token":"a","expires_utc":"2026-03-01T10:15:30Z","device_id":"d"})", "missing field `refresh_token`"},
  };
  for (const auto& c : cases) {
    memory_->put(auth::kCredentialTarget, 1, utf16le(c.text));
    qm::test::LogCapture capture;
    const auto loaded = tokens_.load();
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind(), AuthError::Kind::Json);
    if (*c.detail != '\0') {
      EXPECT_EQ(loaded.error().detail(), c.detail);
    }
    EXPECT_EQ(capture.count(kLoadWarning), 0u);
  }
}

// Each row starts by saving a good entry without a fault, then tries a save, a clear and a load
// under the fault and checks that the entry has not changed. Code 1168 is the exception in two
// places: clearing something that is not there succeeds, and loading it logs nothing. A save under
// 1168 is still an error.
TEST_F(TokenStore, StoreFaultsGiveTheClientsTexts) {
  const struct {
    MemoryFault fault;
    std::string save;  // the error text of save (and of a failing clear)
    bool clear_ok;
  } cases[] = {
      {MemoryFault::windows_code(87), "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER", false},
      {MemoryFault::windows_code(5), "Platform secure storage failure: Windows error code 5", false},
      {MemoryFault::windows_code(1004), "Platform secure storage failure: Windows ERROR_INVALID_FLAGS", false},
      {MemoryFault::windows_code(2202), "Platform secure storage failure: Windows ERROR_BAD_USERNAME", false},
      {MemoryFault::windows_code(1168), "Platform secure storage failure: Windows ERROR_NOT_FOUND", true},
      {MemoryFault::unreachable(), "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.save);
    memory_->set_fault(MemoryFault::none());
    ASSERT_TRUE(tokens_.save(store_sample()));
    const std::string before = stored_json().value();
    memory_->set_fault(c.fault);

    // Differs from the stored session, since writing the same content again would not show up in
    // the comparison at the end.
    TokenSession changed = store_sample();
    changed.user_id = "changed";
    const auto saved = tokens_.save(changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AuthError::Kind::TokenStore);
    EXPECT_EQ(saved.error().text(), "Token store error: " + c.save);

    const auto cleared = tokens_.clear();
    EXPECT_EQ(cleared.has_value(), c.clear_ok);
    if (!cleared) {
      EXPECT_EQ(cleared.error().text(), "Token store error: " + c.save);
    }

    // A failing read is logged and treated as no session, except "not found", which is silent.
    qm::test::LogCapture capture;
    const auto loaded = tokens_.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    const bool not_found = c.fault.kind == MemoryFault::Kind::Code && c.fault.code == 1168;
    EXPECT_EQ(capture.count(kLoadWarning), not_found ? 0u : 1u);
    if (!not_found) {
      EXPECT_EQ(capture.find(kLoadWarning)->field("error"), c.save);
    }

    EXPECT_EQ(stored_json(), before);
  }
}

// The limit counts UTF-16 units: 1280 units are 2560 bytes. The fixed part is measured with an
// empty name, not a null one, so the quotes are already counted. The emoji fills two units but
// four UTF-8 bytes, so a check on the UTF-8 length would refuse the 1280-unit session, at 1282
// bytes. A refused save leaves the earlier entry in place.
TEST_F(TokenStore, BlobLimitIs1280Utf16Units) {
  TokenSession base = store_sample();
  base.user_name = "";
  const std::size_t fixed = blob_json(base).size();  // ASCII: one unit per byte
  const auto with_units = [&](std::size_t units) {
    TokenSession s = store_sample();
    s.user_name = std::string(units - fixed - 2, 'a') + "\U0001F600";  // the emoji is two units
    return s;
  };
  ASSERT_TRUE(tokens_.save(store_sample()));
  const auto refused = tokens_.save(with_units(1281));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Token store error: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(stored_json(), blob_json(store_sample()));

  ASSERT_TRUE(tokens_.save(with_units(1280)));
  EXPECT_EQ(memory_->stored(auth::kCredentialTarget)->size(), 2560u);
  EXPECT_EQ(tokens_.load().value()->user_name, with_units(1280).user_name);
}

// The target is the user and the service joined by a dot. The cases that are too long exceed their
// limit by one, so together with the entry at the limit they pin the edge for the user and the
// comment.
TEST_F(TokenStore, EntryDescriptionAndLimits) {
  const auto entry = auth::session_credential_entry();
  EXPECT_EQ(entry.service, "quillmere");
  EXPECT_EQ(entry.user, "token_session");
  EXPECT_EQ(entry.target, "token_session.quillmere");
  EXPECT_EQ(entry.type, 1u);
  EXPECT_EQ(entry.target_alias, "");
  EXPECT_FALSE(entry.comment.empty());
  EXPECT_TRUE(auth::check_credential_entry(entry));

  const struct {
    void (*change)(auth::CredentialEntry&);
    const char* error;
  } cases[] = {
      {[](auth::CredentialEntry& e) { e.user = std::string(514, 'u'); },
       "Attribute 'user' is longer than platform limit of 513 chars"},
      {[](auth::CredentialEntry& e) { e.target.clear(); }, "Attribute target is invalid: cannot be empty"},
      {[](auth::CredentialEntry& e) { e.target = std::string(32768, 't'); },
       "Attribute 'target' is longer than platform limit of 32767 chars"},
      {[](auth::CredentialEntry& e) { e.target_alias = std::string(257, 'a'); },
       "Attribute 'target alias' is longer than platform limit of 256 chars"},
      {[](auth::CredentialEntry& e) { e.comment = std::string(257, 'c'); },
       "Attribute 'comment' is longer than platform limit of 256 chars"},
  };
  for (const auto& c : cases) {
    auto changed = entry;
    c.change(changed);
    const auto checked = auth::check_credential_entry(changed);
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error(), c.error);
  }
  auto at_limit = entry;
  at_limit.user = std::string(513, 'u');
  // The last letter takes two bytes in UTF-8, so the comment has 256 characters in 257 bytes and
  // must still pass: lengths are not counted in bytes.
  at_limit.comment = std::string(255, 'c') + "é";
  EXPECT_TRUE(auth::check_credential_entry(at_limit));
}

// A store whose every call throws, as a broken backend would.
class ThrowingBackend final : public auth::CredentialBackend {
 public:
  std::expected<auth::SecretBytes, auth::CredentialFailure> read(const auth::CredentialEntry&) override {
    throw std::runtime_error("boom");
  }
  std::expected<void, auth::CredentialFailure> write(const auth::CredentialEntry&,
                                                     std::span<const std::uint8_t>) override {
    throw std::runtime_error("boom");
  }
  std::expected<void, auth::CredentialFailure> remove(const auth::CredentialEntry&) override {
    throw std::runtime_error("boom");
  }
};

// The async forms give the same results and error texts as the direct ones. An exception thrown by
// the backend must not escape to the caller either; it comes back as a token store error with the
// prefix for a failed keyring task.
TEST_F(TokenStore, AsyncFormsRunOnTheBlockingPool) {
  ASSERT_TRUE(tokens_.save_async(store_sample()));
  const auto loaded = tokens_.load_async();
  ASSERT_TRUE(loaded && *loaded);
  expect_same(**loaded, store_sample());
  memory_->set_fault(MemoryFault::windows_code(5));
  EXPECT_EQ(tokens_.clear_async().error().text(), "Token store error: Platform secure storage failure: Windows error code 5");

  Store throwing(std::make_shared<ThrowingBackend>());
  const std::string failed = "Token store error: keyring task failed: ";
  const auto l = throwing.load_async();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), AuthError::Kind::TokenStore);
  EXPECT_TRUE(l.error().text().starts_with(failed)) << l.error().text();
  ASSERT_FALSE(throwing.save_async(store_sample()));
  EXPECT_TRUE(throwing.save_async(store_sample()).error().text().starts_with(failed));
  EXPECT_TRUE(throwing.clear_async().error().text().starts_with(failed));
}

TEST_F(TokenStore, HangHoldsTheOperationUntilReleased) {
  ASSERT_TRUE(tokens_.save(store_sample()));
  memory_->set_fault(MemoryCredentialBackend::Op::Read, MemoryFault::hang());
  // The outermost optional stays empty until the load has returned. The main thread reads it only
  // after joining the loader, so it needs no lock.
  std::optional<std::expected<std::optional<TokenSession>, AuthError>> result;
  std::jthread loader([&] { result = tokens_.load_async(); });
  while (memory_->hung_count() != 1) std::this_thread::yield();
  // Cleared before the release, so that the fault no longer applies to later reads. The held load
  // must then finish with the stored session and not with an error.
  memory_->set_fault(MemoryFault::none());
  memory_->release_hangs();
  loader.join();
  ASSERT_TRUE(result && *result && **result);
  EXPECT_EQ((**result)->device_id, "dev-1");
}

// A mistake in the setting does not stop the backend from being made. It is reported by the
// operations, as the same kind of failure as unreachable storage, with the offending option in the
// text. Only one fault option may be given, so "fail=5,hang" is refused at "hang". The oddblob
// option spoils reads, which is why a save still succeeds.
TEST(CredentialStoreSetting, OptionsAndMistakes) {
  qm::test::ScratchDir dir;
  const std::string seed = (dir.path() / "seed.json").string();
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // backend reads it. The line break after the JSON must not disturb the load.
  std::ofstream(seed) << blob_json(store_sample()) << "\n";
  const std::string bad_seed = (dir.path() / "bad.json").string();
  std::ofstream(bad_seed) << "\xFF";

  const std::string unreachable = "Token store error: Couldn't access platform secure storage: ";
  const struct {
    std::string config;
    std::string save_error;  // empty: save succeeds
    bool seeded = false;
  } cases[] = {
      {"memory", ""},
      {"memory:", ""},
      {"memory:seed=" + seed, "", true},
      {"memory:fail=87", "Token store error: Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {"memory:unreachable", unreachable + "Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {"memory:oddblob", ""},
      {"memory:bogus", unreachable + "QUILLMERE_CREDENTIAL_STORE: unknown option \"bogus\""},
      {"memory:fail=x", unreachable + "QUILLMERE_CREDENTIAL_STORE: bad error code in \"fail=x\""},
      {"memory:fail=5,hang", unreachable + "QUILLMERE_CREDENTIAL_STORE: more than one fault option at \"hang\""},
      {"memory:seed=" + bad_seed, unreachable + "QUILLMERE_CREDENTIAL_STORE: seed file " + bad_seed +
                                      ": Data is not UTF-8 encoded"},
      {"plainfile", unreachable + "QUILLMERE_CREDENTIAL_STORE: unknown credential store \"plainfile\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Store tokens(auth::make_credential_backend(c.config));
    if (c.seeded) {
      // Loaded before the save below, which writes the same session and would hide a seed that had
      // not been read.
      const auto loaded = tokens.load();
      ASSERT_TRUE(loaded && *loaded);
      expect_same(**loaded, store_sample());
    }
    const auto saved = tokens.save(store_sample());
    if (c.save_error.empty()) {
      EXPECT_TRUE(saved);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), c.save_error);
    }
  }
  // A seed file that cannot be opened.
  Store unseeded(auth::make_credential_backend("memory:seed=" + (dir.path() / "none").string()));
  const auto saved = unseeded.save(store_sample());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with(unreachable + "QUILLMERE_CREDENTIAL_STORE: cannot open seed file "));
}

// Without a backend given, the store makes the one the setting names at its first operation (not
// when it is made at start-up, before the Secret Service may be needed) and keeps it.
TEST(CredentialStoreSetting, ReadAtTheFirstOperationAndKept) {
  std::optional<qm::test::ScopedEnvVar> setting;
  setting.emplace("QUILLMERE_CREDENTIAL_STORE", "plainfile");
  // Made while the setting names an unknown store. If the setting were read here, the save below
  // would fail; it is changed to "memory" before that first operation.
  Store tokens;
  setting.emplace("QUILLMERE_CREDENTIAL_STORE", "memory");
  ASSERT_TRUE(tokens.save(store_sample()));
  const auto first = tokens.backend();
  EXPECT_NE(dynamic_cast<MemoryCredentialBackend*>(first.get()), nullptr);

  // Changing the setting back must have no effect now: the same backend object is returned, and
  // the session saved in its memory can still be loaded.
  setting.emplace("QUILLMERE_CREDENTIAL_STORE", "plainfile");
  EXPECT_EQ(tokens.backend(), first);
  const auto loaded = tokens.load();
  ASSERT_TRUE(loaded && *loaded);
  expect_same(**loaded, store_sample());
}

}  // namespace
