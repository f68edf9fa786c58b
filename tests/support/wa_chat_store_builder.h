#pragma once
// Writes a WhatsApp `ChatStorage.sqlite` for reader tests: sessions, messages, media items, group
// members and push names, with every column the readers and the chat listing read, and an index on
// each relationship column as the phone's store has them. Columns carry no declared type unless
// asked, so a value of any SQLite storage type can be stored anywhere (REAL dates, BLOB names, text
// where a number belongs, NULLs); `declare_column_types()` gives them the phone's types (INTEGER,
// VARCHAR, TIMESTAMP), whose affinities SQLite then applies to the values and its query plans:
//
//   WaChatStoreBuilder wa;
//   auto mia = wa.session({.jid = "15550123@s.whatsapp.net", .partner_name = "Mia"});
//   auto photo = wa.media({.local_path = "Media/p.jpg", .blob = WaChatStoreBuilder::blob("jpeg")});
//   wa.message({.session = mia, .date = 708508800.5, .type = std::int64_t{1}, .media = photo});
//   wa.place(backup);                      // the store, plus a Manifest.db row and blob per media file
//   wa.write(dir / "ChatStorage.sqlite");  // or just the file, with no backup around it
//
// `Z_PK`s are handed out 1, 2, 3 ... per table unless a message or member names its own. A media item's
// `ZMESSAGE` is, unless given, the first message that refers to it (NULL when none does). Media files
// go under "Message/" + the local path of the WhatsApp domain, with the identifiers the backup fixture
// derives (or the one given). Failures fail the current test. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::test {

class BackupFixture;

class WaChatStoreBuilder {
 public:
  using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

  // What the backup holds for one media file.
  struct Blob {
    enum class Kind { none, present, empty, missing, sparse };
    Kind kind = Kind::none;    // none: no Manifest.db row at all
    std::string contents{};    // present
    std::uintmax_t size = 0;   // sparse: a file of this size with no data written
    std::optional<std::string> file_id{};  // a crafted identifier (row only; no blob is written for it)
  };
  static Blob blob(std::string contents) { return {Blob::Kind::present, std::move(contents)}; }
  static Blob empty_blob() { return {Blob::Kind::empty}; }
  static Blob missing_blob() { return {Blob::Kind::missing}; }
  static Blob sparse_blob(std::uintmax_t size) { return {Blob::Kind::sparse, {}, size}; }
  static Blob crafted_id(std::string file_id) { return {Blob::Kind::missing, {}, 0, std::move(file_id)}; }

  struct Session {
    Value type = std::int64_t{0};  // 0 individual, 1 group
    Value jid = nullptr;
    Value partner_name = nullptr;
    Value contact_identifier = nullptr;
    Value group_info = nullptr;
  };
  struct Message {
    std::int64_t session = 0;
    Value date = nullptr;  // Apple seconds
    Value text = nullptr;
    Value type = std::int64_t{0};
    std::optional<std::int64_t> media{};
    Value from_jid = nullptr;
    Value is_from_me = nullptr;
    Value group_member = nullptr;
    Value stanza_id = nullptr;
    std::optional<std::int64_t> pk{};  // the next free one when absent
  };
  struct Media {
    Value local_path = nullptr;
    Value title = nullptr;
    Value file_size = nullptr;
    Value movie_duration = nullptr;
    std::optional<Value> message{};  // ZMESSAGE; see above when absent
    Blob blob{};
  };
  struct Member {
    Value session = nullptr;
    Value jid = nullptr;
    Value contact_name = nullptr;
    Value first_name = nullptr;
    Value is_active = nullptr;
    std::optional<std::int64_t> pk{};  // the next free one when absent
  };

  std::int64_t session(Session s);
  std::int64_t message(Message m);
  std::int64_t media(Media m);
  std::int64_t member(Member m);
  void push_name(Value jid, Value name);

  enum class Columns { untyped, declared };
  void declare_column_types();

  // Leaves one of the five tables out of the written file ("ZWAGROUPMEMBER", ...).
  void omit_table(std::string table);
  // Leaves one column out of its table ("ZWAMEDIAITEM", "ZTITLE"); its values are not written.
  void omit_column(std::string table, std::string column);
  // Adds columns of another version to a table ("ZSORT INTEGER, ZFLAGS INTEGER"), left NULL, and tables
  // of its own (whole CREATE statements, run after the rest).
  void extra_columns(std::string table, std::string columns);
  void extra_sql(std::string sql);

  // The shapes of the store WhatsApp's versions wrote: the oldest the readers take (no push names, no
  // group members, media items without titles, sizes or durations, messages without stanza ids or
  // member links, sessions without contact identifiers or group links), the one the builder writes by
  // default, and a newer one with tables and columns the readers do not know.
  enum class Shape { oldest, today, newer };
  void shape(Shape shape);

  // What a written file leaves out or adds.
  struct Layout {
    std::set<std::string> omitted_tables;
    std::set<std::string> omitted_columns;  // "TABLE.COLUMN"
    std::map<std::string, std::string> extra_columns;
    std::vector<std::string> extra_sql;
    Columns columns = Columns::untyped;
  };

  // Writes the file (an existing one replaced) and returns its path.
  std::filesystem::path write(const std::filesystem::path& file) const;
  // Writes the store into `backup` under the WhatsApp domain and adds every media item's file as its
  // `blob` says; returns the store's blob path.
  std::filesystem::path place(BackupFixture& backup) const;

  // The identifier a media item's file gets in the manifest ("" for an item without a text path).
  std::string file_id(std::int64_t media_pk) const;

  // Streams rows straight into a new store (one transaction, statements prepared once), for large
  // generated stores; `write` goes through it. Rows take their `Z_PK` from the caller.
  class BulkWriter {
   public:
    BulkWriter(const std::filesystem::path& file, const std::set<std::string>& omitted_tables = {},
               Columns columns = Columns::untyped);
    BulkWriter(const std::filesystem::path& file, const Layout& layout);
    ~BulkWriter();
    BulkWriter(const BulkWriter&) = delete;
    BulkWriter& operator=(const BulkWriter&) = delete;

    void session(std::int64_t pk, const Session& s);
    void message(std::int64_t pk, const Message& m);
    void media(std::int64_t pk, const Media& m, const Value& message);
    void member(std::int64_t pk, const Member& m);
    void push_name(std::int64_t pk, const Value& jid, const Value& name);
    // True when every step and the commit succeeded; otherwise `error()` names the first failure.
    bool commit();
    const std::string& error() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

 private:
  std::vector<Session> sessions_;
  std::vector<Message> messages_;
  std::vector<Media> media_;
  std::vector<Member> members_;
  std::vector<std::pair<Value, Value>> push_names_;
  Layout layout_;
  std::int64_t next_message_pk_ = 1;
  std::int64_t next_member_pk_ = 1;
};

}  // namespace qm::test
