/*
 * Builds message database files for tests in either of two layouts. The builder only collects
 * rows, joins and extra SQL in memory; its write function then replays them through a BulkWriter,
 * which holds the connection, one transaction and a prepared insert per table. Extra joins follow
 * the rows and extra SQL comes last, so it can alter or break what is already there. The writer
 * keeps its first error and turns later steps into no-ops, so a caller need only check the result
 * of the commit. Two static functions skip all this and create a file from DDL alone.
 */
#include "support/sms_db_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "db/connection.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using backup::SmsSchema;

// Column sets follow the phone's own layouts closely enough for the reader's statements and plans
// (the join indexes matter for large fixtures); constraints are left loose so raw rows can break them.
constexpr std::string_view kModernDdl = R"sql(
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT, country TEXT, service TEXT,
                     uncanonicalized_id TEXT);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT, style INTEGER, chat_identifier TEXT,
                   service_name TEXT, display_name TEXT);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, text TEXT, attributedBody BLOB,
                      subject TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER,
                      item_type INTEGER, associated_message_type INTEGER, service TEXT);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, guid TEXT, created_date INTEGER, filename TEXT,
                         mime_type TEXT, transfer_name TEXT, total_bytes INTEGER);
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER);
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);
CREATE INDEX chat_handle_join_idx_chat_id ON chat_handle_join(chat_id);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX chat_message_join_idx_chat_id ON chat_message_join(chat_id);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join(attachment_id);
CREATE INDEX message_idx_date ON message(date);
)sql";

// This layout has no guid, no service and no date in its chat/message join. That is why its
// message insert takes nine parameters instead of ten, and why SQL about those modern columns is
// paired with a plain SELECT 1.
constexpr std::string_view kLegacyDdl = R"sql(
CREATE TABLE ZHANDLE (ZROWID INTEGER PRIMARY KEY, ZUNIQUEID TEXT);
CREATE TABLE ZCHAT (ZROWID INTEGER PRIMARY KEY, ZCHATIDENTIFIER TEXT, ZDISPLAYNAME TEXT, ZSTYLE INTEGER);
CREATE TABLE ZMESSAGE (ZROWID INTEGER PRIMARY KEY, ZTEXT TEXT, ZATTRIBUTEDBODY BLOB, ZSUBJECT TEXT,
                       ZDATE INTEGER, ZISFROMME INTEGER, ZHANDLEID INTEGER, ZITEMTYPE INTEGER,
                       ZASSOCIATEDMESSAGETYPE INTEGER);
CREATE TABLE ZATTACHMENT (ZROWID INTEGER PRIMARY KEY, ZFILENAME TEXT, ZTRANSFERNAME TEXT,
                          ZTOTALBYTES INTEGER, ZMIMETYPE TEXT);
CREATE TABLE ZCHATHANDLEJOIN (ZCHAT INTEGER, ZHANDLE INTEGER);
CREATE TABLE ZCHATMESSAGEJOIN (ZCHAT INTEGER, ZMESSAGE INTEGER);
CREATE TABLE ZMESSAGEATTACHMENTJOIN (ZMESSAGE INTEGER, ZATTACHMENT INTEGER);
CREATE INDEX ZCHATHANDLEJOIN_ZCHAT ON ZCHATHANDLEJOIN(ZCHAT);
CREATE INDEX ZCHATMESSAGEJOIN_ZMESSAGE ON ZCHATMESSAGEJOIN(ZMESSAGE);
CREATE INDEX ZCHATMESSAGEJOIN_ZCHAT ON ZCHATMESSAGEJOIN(ZCHAT);
CREATE INDEX ZMESSAGEATTACHMENTJOIN_ZMESSAGE ON ZMESSAGEATTACHMENTJOIN(ZMESSAGE);
CREATE INDEX ZMESSAGEATTACHMENTJOIN_ZATTACHMENT ON ZMESSAGEATTACHMENTJOIN(ZATTACHMENT);
CREATE INDEX ZMESSAGE_ZDATE ON ZMESSAGE(ZDATE);
)sql";

// One insert per table. Both layouts number their parameters in the same order, so BulkWriter
// binds the same values to either; only the modern message insert has an extra ?10, the guid.
struct Inserts {
  std::string_view handle, chat, message, attachment, chat_handle, chat_message, message_attachment;
};

// Some parameters are used twice: a chat identifier +1555 also gives the guid iMessage;-;+1555,
// and attachment 3 gets the guid at-3.
constexpr Inserts kModernInserts{
    "INSERT INTO handle (ROWID, id, service) VALUES (?1, ?2, 'iMessage')",
    "INSERT INTO chat (ROWID, guid, chat_identifier, display_name, style, service_name) "
    "VALUES (?1, 'iMessage;-;' || ?2, ?2, ?3, ?4, 'iMessage')",
    "INSERT INTO message (ROWID, text, attributedBody, subject, date, is_from_me, handle_id, item_type, "
    "associated_message_type, guid, service) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'iMessage')",
    "INSERT INTO attachment (ROWID, filename, transfer_name, total_bytes, mime_type, guid) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'at-' || ?1)",
    "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)",
    // The join's message_date mirrors the message's date, as on a phone.
    "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, (SELECT date FROM message "
    "WHERE ROWID = ?2))",
    "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?1, ?2)",
};

// Keep the parameter order in step with the modern set, since the binding code does not look at
// the layout except for messages.
constexpr Inserts kLegacyInserts{
    "INSERT INTO ZHANDLE (ZROWID, ZUNIQUEID) VALUES (?1, ?2)",
    "INSERT INTO ZCHAT (ZROWID, ZCHATIDENTIFIER, ZDISPLAYNAME, ZSTYLE) VALUES (?1, ?2, ?3, ?4)",
    "INSERT INTO ZMESSAGE (ZROWID, ZTEXT, ZATTRIBUTEDBODY, ZSUBJECT, ZDATE, ZISFROMME, ZHANDLEID, "
    "ZITEMTYPE, ZASSOCIATEDMESSAGETYPE) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "INSERT INTO ZATTACHMENT (ZROWID, ZFILENAME, ZTRANSFERNAME, ZTOTALBYTES, ZMIMETYPE) "
    "VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO ZCHATHANDLEJOIN (ZCHAT, ZHANDLE) VALUES (?1, ?2)",
    "INSERT INTO ZCHATMESSAGEJOIN (ZCHAT, ZMESSAGE) VALUES (?1, ?2)",
    "INSERT INTO ZMESSAGEATTACHMENTJOIN (ZMESSAGE, ZATTACHMENT) VALUES (?1, ?2)",
};

// The side files must go too, or SQLite could take a left-over journal or WAL for the new file's
// own. Errors are ignored, so a file that does not exist is no problem.
void remove_database(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(fs::path(file.string() + "-journal"), ec);
  fs::remove(fs::path(file.string() + "-wal"), ec);
  fs::remove(fs::path(file.string() + "-shm"), ec);
}

// ASSERT_TRUE needs a void function and leaves only this one, so a caller carries on after a
// failure, with the test already marked as failed.
void write_ddl_file(const fs::path& file, std::string_view ddl) {
  std::error_code ec;
  // A bare file name has no parent and nothing to create. An error here is dropped because the
  // open below then fails and reports it.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  remove_database(file);
  auto conn = db::Connection::open(file.string(), db::kReadWriteCreate);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto done = conn->exec(ddl);
  ASSERT_TRUE(done.has_value()) << done.error().text;
}

}  // namespace

// ---- BulkWriter

struct SmsDbBuilder::BulkWriter::Impl {
  // Members are destroyed in reverse order, so the statements declared below go first and the
  // connection last. Keep this order.
  std::optional<db::Connection> conn;
  std::optional<db::Transaction> txn;
  // Empty until the constructor has prepared them; run skips an empty one.
  std::optional<db::Statement> handle, chat, message, attachment, chat_handle, chat_message,
      message_attachment;
  SmsSchema schema = SmsSchema::Modern;
  // Empty means that nothing has failed yet. A text set by fail is never empty, as it holds at
  // least the colon between step and message.
  std::string error;

  bool ok() const { return error.empty(); }
  // Only the first failure is kept, because later ones would mostly be its consequences.
  void fail(std::string_view step, const db::SqlError& e) {
    if (error.empty()) error = fmt::format("{}: {}", step, e.text);
  }
  // Binds `values` to ?1.. in order and runs the statement once.
  template <class... Vs>
  void run(std::optional<db::Statement>& st, std::string_view step, const Vs&... values) {
    if (!ok() || !st) return;
    // SQLite refuses to bind to a statement that has been stepped and not reset. Each call binds
    // every parameter again, so no value of the previous row can linger.
    st->reset();
    int index = 0;
    bool bound = true;
    // The comma fold below calls this from left to right, which gives the values the numbers 1, 2,
    // 3 and so on. A fold cannot be left early, so the flag makes the remaining calls do nothing
    // after a failed bind.
    auto bind_one = [&](const auto& v) {
      if (!bound) return;
      auto r = st->bind(++index, v);
      if (!r) {
        fail(step, r.error());
        bound = false;
      }
    };
    (bind_one(values), ...);
    // Running anyway would insert a row with NULL or old values in the parameters that were not
    // bound.
    if (!bound) return;
    if (auto r = st->run(); !r) fail(step, r.error());
  }
};

// A failure does not throw: it is stored, the remaining slots stay empty, and commit later returns
// false.
SmsDbBuilder::BulkWriter::BulkWriter(const fs::path& file, SmsSchema schema) : impl_(std::make_unique<Impl>()) {
  impl_->schema = schema;
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  remove_database(file);
  auto conn = db::Connection::open(file.string(), db::kReadWriteCreate);
  if (!conn) {
    impl_->fail("open", conn.error());
    return;
  }
  impl_->conn.emplace(std::move(*conn));
  // Skips the waits for the disk, since a fixture need not survive a power cut. It has to come
  // before the transaction, as SQLite does not change this setting inside one.
  if (auto r = impl_->conn->exec("PRAGMA synchronous = OFF"); !r) impl_->fail("pragma", r.error());
  // The tables are created before the transaction begins, so a writer dropped without a commit
  // leaves a file with empty tables.
  if (auto r = impl_->conn->exec(schema == SmsSchema::Modern ? kModernDdl : kLegacyDdl); !r) {
    impl_->fail("schema", r.error());
    return;
  }
  auto txn = db::Transaction::begin(*impl_->conn);
  if (!txn) {
    impl_->fail("begin", txn.error());
    return;
  }
  impl_->txn.emplace(std::move(*txn));
  const Inserts& ins = schema == SmsSchema::Modern ? kModernInserts : kLegacyInserts;
  // Pairs each slot with its SQL so that one loop can fill them all. SQLite checks table and
  // column names when it prepares, so this must follow the DDL.
  const std::array<std::pair<std::optional<db::Statement>*, std::string_view>, 7> all{{
      {&impl_->handle, ins.handle},
      {&impl_->chat, ins.chat},
      {&impl_->message, ins.message},
      {&impl_->attachment, ins.attachment},
      {&impl_->chat_handle, ins.chat_handle},
      {&impl_->chat_message, ins.chat_message},
      {&impl_->message_attachment, ins.message_attachment},
  }};
  for (const auto& [slot, sql] : all) {
    auto st = impl_->conn->prepare(sql);
    if (!st) {
      impl_->fail("prepare", st.error());
      return;
    }
    slot->emplace(std::move(*st));
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it. An open statement can keep
// SQLite from closing the connection, hence the explicit order.
SmsDbBuilder::BulkWriter::~BulkWriter() {
  // Statements before the transaction, the transaction before the connection.
  impl_->handle.reset();
  impl_->chat.reset();
  impl_->message.reset();
  impl_->attachment.reset();
  impl_->chat_handle.reset();
  impl_->chat_message.reset();
  impl_->message_attachment.reset();
  impl_->txn.reset();
  impl_->conn.reset();
}

void SmsDbBuilder::BulkWriter::handle(std::int64_t rowid, std::string_view id) {
  impl_->run(impl_->handle, "handle", rowid, id);
}

void SmsDbBuilder::BulkWriter::chat(std::int64_t rowid, const Chat& chat) {
  // Widened from 32 to 64 bits for binding; an absent style stays empty and is stored as NULL.
  std::optional<std::int64_t> style;
  if (chat.style) style = *chat.style;
  impl_->run(impl_->chat, "chat", rowid, std::string_view(chat.identifier), chat.display_name, style);
  // The tables declare no foreign keys or unique joins, so a handle may be written later or not at
  // all, and one listed twice gives two join rows.
  for (std::int64_t h : chat.handles) join_chat_handle(rowid, h);
}

void SmsDbBuilder::BulkWriter::message(std::int64_t rowid, const Message& m) {
  // A raw date is stored unconverted in both layouts. Only without one is the date converted: one
  // second past the start of 2001 becomes 1000000000 in Modern and 1 in Legacy.
  std::optional<std::int64_t> date = m.raw_date;
  if (!date && m.date) date = stored_date(*m.date, impl_->schema);
  std::optional<db::Blob> body;
  if (m.body) body = db::Blob{*m.body};
  // Binding a tenth value to the nine-parameter legacy insert would be an out-of-range error, so
  // only this branch passes a guid. The local string outlives the call, which gets just a view of
  // it.
  if (impl_->schema == SmsSchema::Modern) {
    std::string guid = m.guid.value_or(fmt::format("guid-{}", rowid));
    impl_->run(impl_->message, "message", rowid, m.text, body, m.subject, date, m.is_from_me, m.handle,
               m.item_type, m.associated_type, std::string_view(guid));
  } else {
    impl_->run(impl_->message, "message", rowid, m.text, body, m.subject, date, m.is_from_me, m.handle,
               m.item_type, m.associated_type);
  }
  // These joins come after the message row because the modern join insert reads its date from
  // there.
  for (std::int64_t c : m.chats) join_chat_message(c, rowid);
}

void SmsDbBuilder::BulkWriter::attachment(std::int64_t rowid, const Attachment& a) {
  impl_->run(impl_->attachment, "attachment", rowid, a.filename, a.transfer_name, a.total_bytes, a.mime_type);
}

void SmsDbBuilder::BulkWriter::join_chat_handle(std::int64_t chat, std::int64_t handle) {
  impl_->run(impl_->chat_handle, "chat_handle_join", chat, handle);
}

// In the Modern layout the message must already be written: otherwise the subselect finds no row
// and message_date is stored as NULL.
void SmsDbBuilder::BulkWriter::join_chat_message(std::int64_t chat, std::int64_t message) {
  impl_->run(impl_->chat_message, "chat_message_join", chat, message);
}

void SmsDbBuilder::BulkWriter::join_message_attachment(std::int64_t message, std::int64_t attachment) {
  impl_->run(impl_->message_attachment, "message_attachment_join", message, attachment);
}

// Before the commit this runs inside the writer's transaction, so its changes are rolled back
// together with the rows. The error text quotes the SQL, to show which of many statements failed.
void SmsDbBuilder::BulkWriter::exec(std::string_view sql) {
  if (!impl_->ok() || !impl_->conn) return;
  if (auto r = impl_->conn->exec(sql); !r) impl_->fail(fmt::format("raw sql `{}`", sql), r.error());
}

// Any earlier failure blocks the commit, so a file with only part of its rows is not committed.
bool SmsDbBuilder::BulkWriter::commit() {
  if (!impl_->ok()) return false;
  if (!impl_->txn) {
    if (impl_->error.empty()) impl_->error = "commit: no transaction";
    return false;
  }
  if (auto r = impl_->txn->commit(); !r) {
    impl_->fail("commit", r.error());
    return false;
  }
  return true;
}

// Empty while nothing has failed. The reference is valid only as long as the writer lives.
const std::string& SmsDbBuilder::BulkWriter::error() const { return impl_->error; }

// ---- SmsDbBuilder

SmsDbBuilder::SmsDbBuilder(SmsSchema schema) : schema_(schema) {}

// A plain copy is enough because both SQL texts are kept and dates are converted only on writing.
// The id counters are copied as well, so rows added later to each builder get matching ids.
SmsDbBuilder SmsDbBuilder::twin() const {
  SmsDbBuilder copy = *this;
  copy.schema_ = schema_ == SmsSchema::Modern ? SmsSchema::Legacy : SmsSchema::Modern;
  return copy;
}

// With a fresh builder, handle(a) returns 1, handle(b, 10) returns 10 and moves the counter to 11,
// and handle(c, 4) returns 4 while the counter stays at 11. An id given twice is not caught here;
// the primary key rejects it during write.
std::int64_t SmsDbBuilder::handle(std::string id, std::optional<std::int64_t> rowid) {
  const std::int64_t r = rowid.value_or(next_handle_);
  next_handle_ = std::max(next_handle_, r + 1);
  handles_.emplace_back(r, std::move(id));
  return r;
}

std::int64_t SmsDbBuilder::chat(Chat chat) {
  // Read before the chat is moved from. From here on the id in the pair counts, not the optional
  // field inside the struct.
  const std::int64_t r = chat.rowid.value_or(next_chat_);
  next_chat_ = std::max(next_chat_, r + 1);
  chats_.emplace_back(r, std::move(chat));
  return r;
}

std::int64_t SmsDbBuilder::message(Message message) {
  const std::int64_t r = message.rowid.value_or(next_message_);
  next_message_ = std::max(next_message_, r + 1);
  messages_.emplace_back(r, std::move(message));
  return r;
}

std::int64_t SmsDbBuilder::attachment(Attachment attachment, std::vector<std::int64_t> messages) {
  const std::int64_t r = attachment.rowid.value_or(next_attachment_);
  next_attachment_ = std::max(next_attachment_, r + 1);
  attachments_.emplace_back(r, std::move(attachment));
  // Queued instead of written, so the messages may be added to the builder after the attachment.
  for (std::int64_t m : messages) joins_.push_back({2, m, r});
  return r;
}

// The switch in write decodes the kind, with anything but 0 and 1 taken as message/attachment. The
// two ids keep the order of the insert's parameters.
SmsDbBuilder& SmsDbBuilder::join_chat_handle(std::int64_t chat, std::int64_t handle) {
  joins_.push_back({0, chat, handle});
  return *this;
}

SmsDbBuilder& SmsDbBuilder::join_chat_message(std::int64_t chat, std::int64_t message) {
  joins_.push_back({1, chat, message});
  return *this;
}

SmsDbBuilder& SmsDbBuilder::join_message_attachment(std::int64_t message, std::int64_t attachment) {
  joins_.push_back({2, message, attachment});
  return *this;
}

// Statements run in the order they were added. An UPDATE of attributedBody queued after the oldest
// shape fails, for example, because the column is gone by then.
SmsDbBuilder& SmsDbBuilder::raw_sql(std::string sql) {
  raw_.push_back({sql, sql});
  return *this;
}

SmsDbBuilder& SmsDbBuilder::raw_sql(std::string modern_sql, std::string legacy_sql) {
  raw_.push_back({std::move(modern_sql), std::move(legacy_sql)});
  return *this;
}

// Changes the tables afterwards instead of using other DDL, because the inserts name columns that
// the oldest shape lacks. Shape::today queues nothing. Asking for the newer shape twice makes the
// write fail on a duplicate column.
SmsDbBuilder& SmsDbBuilder::shape(Shape shape) {
  if (shape == Shape::oldest) {
    // None of the columns dropped here is indexed; SQLite refuses to drop one that is.
    raw_sql("ALTER TABLE message DROP COLUMN attributedBody", "ALTER TABLE ZMESSAGE DROP COLUMN ZATTRIBUTEDBODY");
    raw_sql("ALTER TABLE message DROP COLUMN associated_message_type",
            "ALTER TABLE ZMESSAGE DROP COLUMN ZASSOCIATEDMESSAGETYPE");
    // The legacy join never had a date, so its half of the pair is a statement without effect.
    raw_sql("ALTER TABLE chat_message_join DROP COLUMN message_date", "SELECT 1");
    raw_sql("ALTER TABLE attachment DROP COLUMN total_bytes", "ALTER TABLE ZATTACHMENT DROP COLUMN ZTOTALBYTES");
  } else if (shape == Shape::newer) {
    for (const char* column : {"thread_originator_guid TEXT", "reply_to_guid TEXT", "date_edited INTEGER DEFAULT 0",
                               "date_retracted INTEGER DEFAULT 0", "is_stewie INTEGER DEFAULT 0"}) {
      // The text holds name and type together, and Legacy just gets a Z in front: date_edited
      // INTEGER DEFAULT 0 becomes Zdate_edited INTEGER DEFAULT 0.
      raw_sql(std::string("ALTER TABLE message ADD COLUMN ") + column,
              std::string("ALTER TABLE ZMESSAGE ADD COLUMN Z") + column);
    }
    // Rows already written read 0 in the modern column but NULL in the legacy one, which has no
    // default.
    raw_sql("ALTER TABLE chat ADD COLUMN is_filtered INTEGER DEFAULT 0",
            "ALTER TABLE ZCHAT ADD COLUMN ZISFILTERED INTEGER");
    raw_sql("ALTER TABLE attachment ADD COLUMN is_sticker INTEGER DEFAULT 0",
            "ALTER TABLE ZATTACHMENT ADD COLUMN ZISSTICKER INTEGER");
    raw_sql("CREATE TABLE message_processing_task (ROWID INTEGER PRIMARY KEY, guid TEXT, task_flags INTEGER)",
            "CREATE TABLE ZMESSAGEPROCESSINGTASK (ZROWID INTEGER PRIMARY KEY, ZGUID TEXT, ZTASKFLAGS INTEGER)");
    raw_sql("CREATE TABLE recoverable_message_part (chat_id INTEGER, message_id INTEGER, part_index INTEGER, "
            "delete_date INTEGER, part_text BLOB)",
            "CREATE TABLE ZRECOVERABLEMESSAGEPART (ZCHAT INTEGER, ZMESSAGE INTEGER, ZPARTINDEX INTEGER)");
  }
  return *this;
}

// Leaves the builder unchanged, so the same content can be written again or to several files.
void SmsDbBuilder::write(const fs::path& file) const {
  BulkWriter w(file, schema_);
  for (const auto& [rowid, id] : handles_) w.handle(rowid, id);
  for (const auto& [rowid, c] : chats_) w.chat(rowid, c);
  for (const auto& [rowid, m] : messages_) w.message(rowid, m);
  for (const auto& [rowid, a] : attachments_) w.attachment(rowid, a);
  for (const Join& j : joins_) {
    switch (j.kind) {
      case 0: w.join_chat_handle(j.a, j.b); break;
      case 1: w.join_chat_message(j.a, j.b); break;
      default: w.join_message_attachment(j.a, j.b); break;
    }
  }
  // Still inside the transaction: one failing statement here also discards the rows.
  for (const RawSql& r : raw_) w.exec(schema_ == SmsSchema::Modern ? r.modern : r.legacy);
  // Covers everything from opening the file onwards, but names only the first failure. ADD_FAILURE
  // does not stop the test.
  if (!w.commit()) ADD_FAILURE() << "SmsDbBuilder: cannot write " << file << ": " << w.error();
}

std::int64_t SmsDbBuilder::stored_date(backup::UtcDateTime t, SmsSchema schema) {
  return backup::utc_to_apple_time(t, schema);
}

// An unknown name fails the test and comes back unchanged, so the caller can go on. For Modern the
// name is returned without a check.
std::string SmsDbBuilder::table(SmsSchema schema, std::string_view modern_name) {
  if (schema == SmsSchema::Modern) return std::string(modern_name);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{
      {"message", "ZMESSAGE"},
      {"chat", "ZCHAT"},
      {"handle", "ZHANDLE"},
      {"attachment", "ZATTACHMENT"},
      {"chat_handle_join", "ZCHATHANDLEJOIN"},
      {"chat_message_join", "ZCHATMESSAGEJOIN"},
      {"message_attachment_join", "ZMESSAGEATTACHMENTJOIN"},
  }};
  for (const auto& [modern, legacy] : kNames) {
    if (modern == modern_name) return std::string(legacy);
  }
  ADD_FAILURE() << "SmsDbBuilder::table: unknown table " << modern_name;
  return std::string(modern_name);
}

// Puts a Z in front, drops underscores and uses capitals, so handle_id becomes ZHANDLEID. The id
// column is the exception, since the rule would give ZID.
std::string SmsDbBuilder::column(SmsSchema schema, std::string_view modern_name) {
  if (schema == SmsSchema::Modern) return std::string(modern_name);
  if (modern_name == "id") return "ZUNIQUEID";
  if (modern_name == "guid") ADD_FAILURE() << "SmsDbBuilder::column: the Legacy layout has no guid";
  std::string legacy = "Z";
  for (char c : modern_name) {
    // toupper is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char.
    if (c != '_') legacy += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return legacy;
}

// For message 3, column text and value x'6869' this queues UPDATE message SET text = x'6869' WHERE
// ROWID = 3 and its twin, UPDATE ZMESSAGE SET ZTEXT = x'6869' WHERE ZROWID = 3. Both are built at
// once, so an unknown table fails the test even in a Modern builder. A row id that does not exist
// updates nothing and raises no error.
SmsDbBuilder& SmsDbBuilder::stored_as(std::string_view modern_table, std::int64_t rowid,
                                      std::string_view modern_column, std::string_view sql_value) {
  const auto update = [&](SmsSchema schema) {
    return fmt::format("UPDATE {} SET {} = {} WHERE {} = {}", table(schema, modern_table),
                       column(schema, modern_column), sql_value, column(schema, "ROWID"), rowid);
  };
  // Returns before the legacy text is built, because column would fail the test for a guid.
  if (modern_column == "guid") return raw_sql(update(SmsSchema::Modern), "SELECT 1");
  return raw_sql(update(SmsSchema::Modern), update(SmsSchema::Legacy));
}

// The two scripts share no table or index name and end each statement with a semicolon, so they
// can run as one.
void SmsDbBuilder::write_both_tables(const fs::path& file) {
  write_ddl_file(file, std::string(kModernDdl) + std::string(kLegacyDdl));
}

// Without any table SQLite would leave the file at zero bytes.
void SmsDbBuilder::write_no_message_table(const fs::path& file) {
  write_ddl_file(file, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);");
}

// Values past their range carry over: hour 25 on 5 November is 01:00 on the 6th, and 31 February
// 2023 becomes 3 March.
backup::UtcDateTime at(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  // The parameters hide the chrono types of the same name, so those are written out in full.
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
         minutes{minute} + seconds{second};
}

}  // namespace qm::test
