/*
 * Builds a phone backup on disk for tests: an SQLite manifest plus blob files in sub-folders named
 * after the first two characters of their identifiers. Both constructors open the manifest, and
 * later calls reuse that one connection. Helpers that add a single file first insert its row,
 * which settles the identifier, then put bytes, a copy or a link at the path blob() derives from
 * it. Problems surface as GoogleTest failures, not through return values, so getting an identifier
 * back does not prove that the row or blob was written.
 */
#include "support/backup_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "support/sms_db_builder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// There is no IF NOT EXISTS here, so a folder whose Manifest.db already has a Files table makes
// the fixture report a schema failure. Properties starts out empty; manifest_sql can fill it.
constexpr std::string_view kManifestDdl = R"sql(
CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);
CREATE INDEX FilesDomainIdx ON Files(domain);
CREATE INDEX FilesRelativePathIdx ON Files(relativePath);
CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);
)sql";

// OR REPLACE works on the fileID primary key: adding the same identifier twice leaves one row, the
// later one. The replacement also sets `file` back to NULL, so set_file_record has to come after
// the last insert of that row.
constexpr std::string_view kInsertRow =
    "INSERT OR REPLACE INTO Files (fileID, domain, relativePath, flags, file) VALUES (?1, ?2, ?3, ?4, NULL)";

// Blobs are written only under identifiers of the phone's form, so a crafted row never makes the
// fixture itself write outside the folder.
bool is_hex40(std::string_view id) {
  if (id.size() != 40) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

// scratch_ is declared before folder_, so the scratch folder exists by the time its path is read
// here.
BackupFixture::BackupFixture() : scratch_(std::make_unique<ScratchDir>()), folder_(scratch_->path()) {
  manifest();
}

BackupFixture::BackupFixture(fs::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  EXPECT_FALSE(ec) << "BackupFixture: cannot create " << folder_ << ": " << ec.message();
  manifest();
}

// Closes the database before the scratch folder goes away, since scratch_ is destroyed only after
// this body has run.
BackupFixture::~BackupFixture() { manifest_.reset(); }

// Opens Manifest.db and creates its tables on the first call, then returns the same connection. A
// failed open aborts the whole test program, because there is no connection to return a reference
// to; a failed schema is only recorded as a test failure.
db::Connection& BackupFixture::manifest() {
  if (!manifest_) {
    auto conn = db::Connection::open(manifest_path().string(), db::kReadWriteCreate);
    if (!conn) {
      ADD_FAILURE() << "BackupFixture: cannot create Manifest.db: " << conn.error().text;
      std::abort();
    }
    manifest_.emplace(std::move(*conn));
    if (auto r = manifest_->exec(kManifestDdl); !r) {
      ADD_FAILURE() << "BackupFixture: manifest schema: " << r.error().text;
    }
  }
  return *manifest_;
}

// Hashes domain, a hyphen and the path, then writes each byte as two hex digits, high half first:
// byte 0xa7 becomes "a7", and the 20 bytes of a SHA-1 digest become 40 characters.
std::string BackupFixture::file_id_for(std::string_view domain, std::string_view relative_path) {
  const std::string key = std::string(domain) + "-" + std::string(relative_path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// An identifier starting "ab12" lands at ab/ab12... under the folder. Nothing is checked here:
// "../../x" yields a path outside the folder, so code that writes to a caller's identifier tests
// it with is_hex40 first.
fs::path BackupFixture::blob(std::string_view file_id) const {
  const std::string_view sub = file_id.substr(0, std::min<std::size_t>(2, file_id.size()));
  return folder_ / fs::path(std::string(sub)) / fs::path(std::string(file_id));
}

std::string BackupFixture::add_row(std::string_view domain, std::string_view relative_path,
                                   std::optional<std::string> file_id, int flags) {
  std::string id = file_id ? *file_id : file_id_for(domain, relative_path);
  auto st = manifest().prepare(kInsertRow);
  if (!st) {
    ADD_FAILURE() << "BackupFixture: prepare: " << st.error().text;
    return id;
  }
  // The binds stop at the first failure and the insert is then skipped. The empty result on the
  // next line only stands in for it; `ok` is what makes the check fail.
  bool ok = st->bind(1, id) && st->bind(2, domain) && st->bind(3, relative_path) &&
            st->bind(4, static_cast<std::int64_t>(flags));
  auto r = ok ? st->run() : db::SqlResult<void>{};
  EXPECT_TRUE(ok && r.has_value()) << "BackupFixture: insert row " << relative_path;
  return id;
}

void BackupFixture::add_rows(std::string_view domain, const std::vector<std::string>& relative_paths) {
  auto txn = db::Transaction::begin(manifest());
  ASSERT_TRUE(txn.has_value()) << txn.error().text;
  {
    // The inner block ends the statement's life before the commit. One statement and one
    // transaction serve all rows, which spares a commit per row.
    auto st = manifest().prepare(kInsertRow);
    ASSERT_TRUE(st.has_value()) << st.error().text;
    for (const std::string& path : relative_paths) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before the binds.
      st->reset();
      const std::string id = file_id_for(domain, path);
      const bool ok = st->bind(1, id) && st->bind(2, domain) && st->bind(3, path) &&
                      st->bind(4, std::int64_t{1}) && st->run();
      ASSERT_TRUE(ok) << "BackupFixture: insert row " << path;
    }
  }
  auto done = txn->commit();
  ASSERT_TRUE(done.has_value()) << done.error().text;
}

void BackupFixture::write_blob(const std::string& file_id, std::string_view contents) {
  if (!is_hex40(file_id)) {
    ADD_FAILURE() << "BackupFixture: no blob for an identifier that is not 40 hex digits: " << file_id;
    return;
  }
  const fs::path target = blob(file_id);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Buffered bytes may reach the disk only on close, so closing before the check lets a late write
  // error show up in good().
  out.close();
  EXPECT_TRUE(out.good()) << "BackupFixture: cannot write blob " << target;
}

std::string BackupFixture::add_file(std::string_view domain, std::string_view relative_path,
                                    std::string_view contents, std::optional<std::string> file_id) {
  std::string id = add_row(domain, relative_path, std::move(file_id));
  write_blob(id, contents);
  return id;
}

std::string BackupFixture::add_file_copy(std::string_view domain, std::string_view relative_path,
                                         const fs::path& source, std::optional<std::string> file_id) {
  std::string id = add_row(domain, relative_path, std::move(file_id));
  // The row is already in the manifest at this point, so a refused identifier still leaves an
  // entry without a blob.
  if (!is_hex40(id)) {
    ADD_FAILURE() << "BackupFixture: no blob for an identifier that is not 40 hex digits: " << id;
    return id;
  }
  const fs::path target = blob(id);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "BackupFixture: cannot copy " << source << ": " << ec.message();
  return id;
}

std::string BackupFixture::add_symlink(std::string_view domain, std::string_view relative_path,
                                       const fs::path& target) {
  std::string id = add_row(domain, relative_path);
  const fs::path link = blob(id);
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  // create_symlink fails when the name is taken, so an earlier blob or link of the same identifier
  // is removed first. The target need not exist, which allows dangling links.
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  EXPECT_FALSE(ec) << "BackupFixture: cannot link " << link << ": " << ec.message();
  return id;
}

std::string BackupFixture::add_in_linked_folder(std::string_view domain, std::string_view relative_path,
                                                const fs::path& outside, std::string_view contents) {
  std::string id = add_row(domain, relative_path);
  const fs::path sub = blob(id).parent_path();
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as existing. Two
  // identifiers that share their first two digits share this sub-folder, so an earlier blob can
  // trip the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub, ec))) << "BackupFixture: " << sub << " exists already";
  fs::create_directories(outside, ec);
  std::ofstream(outside / id, std::ios::binary | std::ios::trunc) << contents;
  fs::create_directory_symlink(outside, sub, ec);
  EXPECT_FALSE(ec) << "BackupFixture: cannot link " << sub << ": " << ec.message();
  return id;
}

std::string BackupFixture::add_db_with_wal(std::string_view domain, std::string_view relative_path,
                                           const fs::path& older, const fs::path& newer) {
  ScratchDir scratch;
  // Work happens on a private copy, so `older` itself stays unchanged. The connection is declared
  // after the scratch folder and therefore closes before the folder is removed.
  const fs::path file = scratch.path() / "store.db";
  fs::copy_file(older, file);
  auto conn = db::Connection::open(file.string(), db::kReadWriteCreate);
  if (!conn) {
    ADD_FAILURE() << "BackupFixture: open " << older << ": " << conn.error().text;
    return {};
  }
  // With automatic checkpoints on, a commit that grows the log far enough would move pages into
  // the main file, and the changes would no longer be only in the log.
  auto ok = conn->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
  EXPECT_TRUE(ok.has_value()) << ok.error().text;
  {
    auto attach = conn->prepare("ATTACH ?1 AS newer");
    EXPECT_TRUE(attach && attach->bind(1, newer.string()) && attach->run()) << "BackupFixture: attach " << newer;
  }
  std::vector<std::string> tables;
  {
    // The underscore is a LIKE wildcard, hence the escape. SQLite's internal tables are left out
    // except sqlite_sequence, which holds the AUTOINCREMENT counters and is copied like ordinary
    // data.
    auto st = conn->prepare(
        "SELECT name FROM newer.sqlite_master WHERE type = 'table' AND "
        "(name NOT LIKE 'sqlite\\_%' ESCAPE '\\' OR name = 'sqlite_sequence')");
    EXPECT_TRUE(st.has_value());
    while (st) {
      auto more = st->step();
      if (!more || !*more) break;
      tables.push_back(st->row().get<std::string>(0).value_or(""));
    }
  }
  auto txn = db::Transaction::begin(*conn);
  EXPECT_TRUE(txn.has_value());
  for (const auto& t : tables) {
    // SELECT * matches columns by position, so both databases need the same tables with the same
    // column order.
    auto copied = conn->exec("DELETE FROM main.\"" + t + "\"; INSERT INTO main.\"" + t + "\" SELECT * FROM newer.\"" +
                             t + "\"");
    EXPECT_TRUE(copied.has_value()) << "BackupFixture: log of " << t << ": " << copied.error().text;
  }
  if (txn) {
    EXPECT_TRUE(txn->commit().has_value());
  }
  const std::string path(relative_path);
  // All three copies are taken while `conn` is open: closing the last connection would checkpoint
  // the log into the main file and delete the -wal and -shm files.
  const std::string id = add_file_copy(domain, path, file);
  add_file_copy(domain, path + "-wal", fs::path(file.string() + "-wal"));
  add_file_copy(domain, path + "-shm", fs::path(file.string() + "-shm"));
  // A write-ahead log begins with a 32-byte header, so a larger file has something after it.
  EXPECT_GT(fs::file_size(fs::path(file.string() + "-wal")), 32u) << "BackupFixture: the log holds no frames";
  return id;
}

// An UPDATE that matches no row still succeeds in SQLite, so the row must have been added before;
// an unknown identifier raises no failure here.
void BackupFixture::set_file_record(std::string_view file_id, std::string_view record) {
  auto st = manifest().prepare("UPDATE Files SET file = ?2 WHERE fileID = ?1");
  ASSERT_TRUE(st.has_value()) << st.error().text;
  const std::vector<std::uint8_t> bytes(record.begin(), record.end());
  EXPECT_TRUE(st->bind(1, file_id) && st->bind(2, db::Blob{bytes}) && st->run())
      << "BackupFixture: record of " << file_id;
}

std::string BackupFixture::place_sms_db(const SmsDbBuilder& builder) {
  std::string id = add_row(kHomeDomain, kSmsPath);
  const fs::path target = blob(id);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  builder.write(target);
  return id;
}

std::string BackupFixture::place_sms_db(const fs::path& file) { return add_file_copy(kHomeDomain, kSmsPath, file); }

std::string BackupFixture::place_address_book(const fs::path& file) {
  return add_file_copy(kHomeDomain, kAddressBookPath, file);
}

std::string BackupFixture::place_whatsapp(const fs::path& file) {
  return add_file_copy(kWhatsAppDomain, kWhatsAppPath, file);
}

std::string BackupFixture::place_photos(const fs::path& file, bool media_path) {
  return add_file_copy(kCameraRollDomain, media_path ? kPhotosMediaPath : kPhotosPath, file);
}

void BackupFixture::manifest_sql(std::string_view sql) {
  auto r = manifest().exec(sql);
  EXPECT_TRUE(r.has_value()) << "BackupFixture: " << sql << ": " << (r ? "" : r.error().text);
}

}  // namespace qm::test
