/*
 * Collects chat rows in memory and writes them out as a SQLite store whose layout can be trimmed
 * or extended. One table list, `kWaStoreTables`, drives the schema, the insert statements and the
 * choice of which values to bind. The builder's setters fill vectors and a `Layout`; `write`
 * replays them through a `BulkWriter`, and `place` also registers the store and its media files in
 * a backup fixture. The writer remembers the first error and then ignores further rows, so callers
 * need to check just the result of `commit`.
 */
#include "support/wa_chat_store_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <map>

#include "db/connection.h"
#include "support/backup_fixture.h"

namespace qm::test {

namespace {

namespace fs = std::filesystem;


// Turns an absent id into SQL NULL.
WaChatStoreBuilder::Value wa_store_id(std::optional<std::int64_t> id) {
  if (!id) return nullptr;
  return *id;
}

// Describes one table as text that the helpers below split up. The order of `columns` must match
// the order in which the `BulkWriter` row methods list their values, since binding goes by
// position. `insert` labels errors from running a row; the statement that is prepared comes from
// `wa_store_insert`.
struct WaStoreTable {
  const char* name;
  const char* columns;  // after Z_PK, each with the type the phone's store declares for it
  const char* indexes;
  const char* insert;
};

// In the order of the writer's statements.
constexpr WaStoreTable kWaStoreTables[] = {
    {"ZWACHATSESSION",
     "ZSESSIONTYPE INTEGER, ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR, ZCONTACTIDENTIFIER VARCHAR, ZGROUPINFO INTEGER",
     "", "INSERT INTO ZWACHATSESSION VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
    {"ZWAMESSAGE",
     "ZCHATSESSION INTEGER, ZMESSAGEDATE TIMESTAMP, ZTEXT VARCHAR, ZMESSAGETYPE INTEGER, ZMEDIAITEM INTEGER, "
     "ZFROMJID VARCHAR, ZISFROMME INTEGER, ZGROUPMEMBER INTEGER, ZSTANZAID VARCHAR",
     "CREATE INDEX ZWAMESSAGE_ZCHATSESSION_INDEX ON ZWAMESSAGE (ZCHATSESSION); CREATE INDEX "
     "ZWAMESSAGE_ZMEDIAITEM_INDEX ON ZWAMESSAGE (ZMEDIAITEM); CREATE INDEX ZWAMESSAGE_ZGROUPMEMBER_INDEX ON "
     "ZWAMESSAGE (ZGROUPMEMBER)",
     "INSERT INTO ZWAMESSAGE VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
    {"ZWAMEDIAITEM",
     "ZMEDIALOCALPATH VARCHAR, ZTITLE VARCHAR, ZMESSAGE INTEGER, ZFILESIZE INTEGER, ZMOVIEDURATION INTEGER",
     "CREATE INDEX ZWAMEDIAITEM_ZMESSAGE_INDEX ON ZWAMEDIAITEM (ZMESSAGE)",
     "INSERT INTO ZWAMEDIAITEM VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
    {"ZWAGROUPMEMBER",
     "ZCHATSESSION INTEGER, ZMEMBERJID VARCHAR, ZCONTACTNAME VARCHAR, ZFIRSTNAME VARCHAR, ZISACTIVE INTEGER",
     "CREATE INDEX ZWAGROUPMEMBER_ZCHATSESSION_INDEX ON ZWAGROUPMEMBER (ZCHATSESSION)",
     "INSERT INTO ZWAGROUPMEMBER VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
    {"ZWAPROFILEPUSHNAME", "ZJID VARCHAR, ZPUSHNAME VARCHAR", "", "INSERT INTO ZWAPROFILEPUSHNAME VALUES (?1, ?2, ?3)"},
};

// The table's columns after Z_PK: name and declared type.
std::vector<std::pair<std::string, std::string>> wa_store_columns(const WaStoreTable& table) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = table.columns;
  while (!rest.empty()) {
    // Separators must be exactly a comma and one blank, and the first blank in a piece ends the
    // name: "ZJID VARCHAR, ZPUSHNAME VARCHAR" yields {ZJID, VARCHAR} and {ZPUSHNAME, VARCHAR}.
    // Without a further comma the whole remainder is the last column.
    const auto comma = rest.find(", ");
    const std::string_view column = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    const auto space = column.find(' ');
    out.emplace_back(std::string(column.substr(0, space)), std::string(column.substr(space + 1)));
  }
  return out;
}

bool wa_column_kept(const WaStoreTable& table, const std::string& column, const WaChatStoreBuilder::Layout& layout) {
  // The key has the form that `omit_column` stores, such as "ZWAMEDIAITEM.ZTITLE".
  return !layout.omitted_columns.contains(std::string(table.name) + "." + column);
}

// The table and the indexes on its kept columns; without declared types each column keeps only its name.
std::string wa_store_ddl(const WaStoreTable& table, const WaChatStoreBuilder::Layout& layout) {
  std::string ddl = std::string("CREATE TABLE ") + table.name + " (Z_PK INTEGER PRIMARY KEY";
  for (const auto& [name, type] : wa_store_columns(table)) {
    if (!wa_column_kept(table, name, layout)) continue;
    ddl += ", " + name;
    if (layout.columns == WaChatStoreBuilder::Columns::declared) ddl += " " + type;
  }
  if (auto extra = layout.extra_columns.find(table.name); extra != layout.extra_columns.end()) {
    ddl += ", " + extra->second;
  }
  ddl += ")";
  std::string_view indexes = table.indexes;
  while (!indexes.empty()) {
    const auto cut = indexes.find("; ");
    const std::string_view index = indexes.substr(0, cut);
    indexes = cut == std::string_view::npos ? std::string_view{} : indexes.substr(cut + 2);
    // Takes the indexed column from the last parentheses: "... ON ZWAMEDIAITEM (ZMESSAGE)" gives
    // ZMESSAGE. This relies on one column per index and on the text ending in ")". An index on a
    // left-out column has to go too, or its CREATE INDEX would name a column the table lacks.
    const auto open = index.rfind('(');
    const std::string column(index.substr(open + 1, index.size() - open - 2));
    if (wa_column_kept(table, column, layout)) ddl += "; " + std::string(index);
  }
  return ddl;
}

// "INSERT INTO T (Z_PK, kept...) VALUES (?1, ...)"; the values of left-out columns are skipped.
std::string wa_store_insert(const WaStoreTable& table, const WaChatStoreBuilder::Layout& layout) {
  std::string names = "Z_PK";
  std::string values = "?1";
  // Parameters are numbered without gaps over the kept columns. With ZJID left out, the push name
  // table gets "(Z_PK, ZPUSHNAME) VALUES (?1, ?2)". Naming the columns also lets a table carry
  // extra ones, which stay NULL.
  int n = 1;
  for (const auto& [name, type] : wa_store_columns(table)) {
    if (!wa_column_kept(table, name, layout)) continue;
    names += ", " + name;
    values += ", ?" + std::to_string(++n);
  }
  return std::string("INSERT INTO ") + table.name + " (" + names + ") VALUES (" + values + ")";
}

// Indexes `kWaStoreTables`, `inserts` and `kept` alike, so its order must follow the table list.
enum WaStoreTableIndex { kWaSessions, kWaMessages, kWaMedia, kWaMembers, kWaPushNames };

}  // namespace

// Holds the connection and one prepared insert per table. `conn` is declared before `inserts` so
// that the statements are destroyed first.
struct WaChatStoreBuilder::BulkWriter::Impl {
  std::optional<db::Connection> conn;
  // Empty for an omitted table or a failed prepare.
  std::optional<db::Statement> inserts[std::size(kWaStoreTables)];
  std::vector<bool> kept[std::size(kWaStoreTables)];  // per value after Z_PK
  std::string error;

  void note(std::string_view what, const db::SqlError& e) {
    // Keeps the first error, since later ones are often just its consequences.
    if (error.empty()) error = std::string(what) + ": " + e.text;
  }

  void insert(WaStoreTableIndex table, std::initializer_list<WaChatStoreBuilder::Value> values) {
    auto& st = inserts[table];
    // Rows for an omitted table are dropped silently, which lets `write` send every row without
    // looking at the layout.
    if (!st || !error.empty()) return;
    st->reset();
    int i = 1;
    std::size_t at = 0;
    for (const auto& v : values) {
      // `at` counts the values given and `i` the parameters bound. The first value is Z_PK and is
      // not in `kept`; for the second, `at` has become 2 and `kept[table][0]` is checked. Skipping
      // a value leaves `i` alone, in step with the gapless numbering of `wa_store_insert`.
      if (at++ > 0 && !kept[table][at - 2]) continue;
      db::SqlResult<void> r = std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            // A byte vector needs wrapping to be bound as a BLOB; the other alternatives are
            // passed as they are.
            if constexpr (std::is_same_v<X, std::vector<std::uint8_t>>) {
              return st->bind(i, db::Blob{x});
            } else {
              return st->bind(i, x);
            }
          },
          v);
      if (!r) return note("bind", r.error());
      ++i;
    }
    if (auto r = st->run(); !r) note(kWaStoreTables[table].insert, r.error());
  }
};

// The braces fill `Layout` by position, so reordering its fields changes what this passes on.
WaChatStoreBuilder::BulkWriter::BulkWriter(const fs::path& file, const std::set<std::string>& omitted_tables,
                                           Columns columns)
    : BulkWriter(file, Layout{omitted_tables, {}, {}, {}, columns}) {}

WaChatStoreBuilder::BulkWriter::BulkWriter(const fs::path& file, const Layout& layout)
    : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // An earlier store must go first, because the CREATE TABLE statements would fail on tables that
  // already exist.
  fs::remove(file, ec);
  auto conn = db::Connection::open(file.string(), db::kReadWriteCreate);
  if (!conn) {
    impl_->note("open", conn.error());
    return;
  }
  impl_->conn.emplace(std::move(*conn));
  for (std::size_t t = 0; t < std::size(kWaStoreTables); ++t) {
    // Skipping here leaves the table's statement empty, which `insert` takes as a sign to ignore
    // its rows.
    if (layout.omitted_tables.contains(kWaStoreTables[t].name)) continue;
    if (auto r = impl_->conn->exec(wa_store_ddl(kWaStoreTables[t], layout)); !r) impl_->note("schema", r.error());
    for (const auto& column : wa_store_columns(kWaStoreTables[t])) {
      impl_->kept[t].push_back(wa_column_kept(kWaStoreTables[t], column.first, layout));
    }
    auto st = impl_->conn->prepare(wa_store_insert(kWaStoreTables[t], layout));
    if (!st) {
      impl_->note("prepare", st.error());
      continue;
    }
    impl_->inserts[t].emplace(std::move(*st));
  }
  // Runs after the tables exist, so these statements may refer to them.
  for (const auto& sql : layout.extra_sql) {
    if (auto r = impl_->conn->exec(sql); !r) impl_->note("extra schema", r.error());
  }
  // Starts after the schema is in place; the rows then share one transaction, which spares a
  // commit per row.
  if (auto r = impl_->conn->exec("BEGIN"); !r) impl_->note("begin", r.error());
}

// Ends the statements while the connection is still open. It does not commit: rows streamed
// without a successful `commit` are rolled back by SQLite when the connection closes.
WaChatStoreBuilder::BulkWriter::~BulkWriter() {
  for (auto& st : impl_->inserts) st.reset();
}

void WaChatStoreBuilder::BulkWriter::session(std::int64_t pk, const Session& s) {
  impl_->insert(kWaSessions, {pk, s.type, s.jid, s.partner_name, s.contact_identifier, s.group_info});
}

void WaChatStoreBuilder::BulkWriter::message(std::int64_t pk, const Message& m) {
  impl_->insert(kWaMessages, {pk, m.session, m.date, m.text, m.type, wa_store_id(m.media), m.from_jid, m.is_from_me,
                              m.group_member, m.stanza_id});
}

void WaChatStoreBuilder::BulkWriter::media(std::int64_t pk, const Media& m, const WaChatStoreBuilder::Value& message) {
  impl_->insert(kWaMedia, {pk, m.local_path, m.title, message, m.file_size, m.movie_duration});
}

void WaChatStoreBuilder::BulkWriter::member(std::int64_t pk, const Member& m) {
  impl_->insert(kWaMembers, {pk, m.session, m.jid, m.contact_name, m.first_name, m.is_active});
}

void WaChatStoreBuilder::BulkWriter::push_name(std::int64_t pk, const WaChatStoreBuilder::Value& jid, const WaChatStoreBuilder::Value& name) {
  impl_->insert(kWaPushNames, {pk, jid, name});
}

bool WaChatStoreBuilder::BulkWriter::commit() {
  // This empties the optionals, unlike `st->reset()` in `insert`, which readies a statement for
  // its next row. Rows sent after `commit` are therefore ignored.
  for (auto& st : impl_->inserts) st.reset();
  // After an earlier error the transaction is left uncommitted, so a partial set of rows is not
  // kept.
  if (impl_->conn && impl_->error.empty()) {
    if (auto r = impl_->conn->exec("COMMIT"); !r) impl_->note("commit", r.error());
  }
  return impl_->error.empty();
}

const std::string& WaChatStoreBuilder::BulkWriter::error() const { return impl_->error; }

std::int64_t WaChatStoreBuilder::session(Session s) {
  sessions_.push_back(std::move(s));
  // The key is the position counted from 1, which `write` reproduces by numbering the vector in
  // the same order.
  return static_cast<std::int64_t>(sessions_.size());
}

std::int64_t WaChatStoreBuilder::message(Message m) {
  if (!m.pk) m.pk = next_message_pk_;
  // Keeps the next key above all those used so far: after an explicit 10 the next is 11, and a
  // later explicit 3 leaves it at max(11, 4) = 11. Uniqueness of explicit keys is up to the
  // caller.
  next_message_pk_ = std::max(next_message_pk_, *m.pk + 1);
  const std::int64_t pk = *m.pk;
  messages_.push_back(std::move(m));
  return pk;
}

std::int64_t WaChatStoreBuilder::media(Media m) {
  media_.push_back(std::move(m));
  return static_cast<std::int64_t>(media_.size());
}

std::int64_t WaChatStoreBuilder::member(Member m) {
  if (!m.pk) m.pk = next_member_pk_;
  next_member_pk_ = std::max(next_member_pk_, *m.pk + 1);
  const std::int64_t pk = *m.pk;
  members_.push_back(std::move(m));
  return pk;
}

void WaChatStoreBuilder::push_name(Value jid, Value name) { push_names_.emplace_back(std::move(jid), std::move(name)); }

void WaChatStoreBuilder::omit_table(std::string table) { layout_.omitted_tables.insert(std::move(table)); }

void WaChatStoreBuilder::omit_column(std::string table, std::string column) {
  layout_.omitted_columns.insert(table + "." + column);
}

void WaChatStoreBuilder::extra_columns(std::string table, std::string columns) {
  auto& extra = layout_.extra_columns[std::move(table)];
  // Repeated calls for one table add up: "ZSORT INTEGER" and then "ZFLAGS INTEGER" become "ZSORT
  // INTEGER, ZFLAGS INTEGER".
  extra += (extra.empty() ? "" : ", ") + columns;
}

void WaChatStoreBuilder::extra_sql(std::string sql) { layout_.extra_sql.push_back(std::move(sql)); }

// Adds to the layout through the setters above and undoes nothing, so shapes and single omissions
// accumulate. `today` changes nothing.
void WaChatStoreBuilder::shape(Shape shape) {
  if (shape == Shape::oldest) {
    omit_table("ZWAPROFILEPUSHNAME");
    omit_table("ZWAGROUPMEMBER");
    for (const char* c : {"ZTITLE", "ZFILESIZE", "ZMOVIEDURATION"}) omit_column("ZWAMEDIAITEM", c);
    for (const char* c : {"ZSTANZAID", "ZGROUPMEMBER"}) omit_column("ZWAMESSAGE", c);
    for (const char* c : {"ZCONTACTIDENTIFIER", "ZGROUPINFO"}) omit_column("ZWACHATSESSION", c);
  } else if (shape == Shape::newer) {
    extra_columns("ZWAMESSAGE", "ZSORT INTEGER, ZFLAGS INTEGER, ZSTARRED INTEGER, ZPARENTMESSAGE INTEGER");
    extra_columns("ZWACHATSESSION", "ZARCHIVED INTEGER, ZLASTMESSAGEDATE TIMESTAMP, ZHIDDEN INTEGER");
    extra_columns("ZWAMEDIAITEM", "ZVCARDNAME VARCHAR, ZMEDIAURL VARCHAR, ZASPECTRATIO FLOAT");
    extra_sql("CREATE TABLE ZWAMESSAGEINFO (Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZRECEIPTINFO BLOB)");
    extra_sql("CREATE TABLE ZWAPROFILEPICTUREITEM (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZPATH VARCHAR)");
    extra_sql(
        "CREATE TABLE ZWAGROUPINFO (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZSUBJECTTIMESTAMP TIMESTAMP)");
  }
}

void WaChatStoreBuilder::declare_column_types() { layout_.columns = Columns::declared; }

std::string WaChatStoreBuilder::file_id(std::int64_t media_pk) const {
  // Media keys start at 1, so key 1 is element 0; keys outside the range give an empty string.
  if (media_pk < 1 || media_pk > static_cast<std::int64_t>(media_.size())) return {};
  const Media& m = media_[static_cast<std::size_t>(media_pk - 1)];
  const auto* path = std::get_if<std::string>(&m.local_path);
  if (path == nullptr) return {};
  // A crafted identifier wins over the one derived from domain and path, as in `place`.
  if (m.blob.file_id) return *m.blob.file_id;
  return BackupFixture::file_id_for(BackupFixture::kWhatsAppDomain, "Message/" + *path);
}

fs::path WaChatStoreBuilder::write(const fs::path& file) const {
  BulkWriter w(file, layout_);
  // The owning message of each media item: the first message that names it.
  std::map<std::int64_t, std::int64_t> owner;
  for (const auto& m : messages_) {
    // `emplace` does not replace an existing entry, so if messages 4 and 7 both name media item 1,
    // message 4 owns it.
    if (m.media) owner.emplace(*m.media, *m.pk);
  }
  std::int64_t pk = 0;
  for (const auto& s : sessions_) w.session(++pk, s);
  pk = 0;
  for (const auto& m : media_) {
    ++pk;
    WaChatStoreBuilder::Value message = nullptr;
    // An explicit value wins even when it is NULL, which allows an item without an owner although
    // a message refers to it.
    if (m.message) {
      message = *m.message;
    } else if (auto it = owner.find(pk); it != owner.end()) {
      message = it->second;
    }
    w.media(pk, m, message);
  }
  for (const auto& m : messages_) w.message(*m.pk, m);
  for (const auto& m : members_) w.member(*m.pk, m);
  pk = 0;
  for (const auto& [jid, name] : push_names_) w.push_name(++pk, jid, name);
  // Checked as a non-fatal expectation, so the path is returned even when the store is incomplete.
  EXPECT_TRUE(w.commit()) << "WaChatStoreBuilder: " << w.error();
  return file;
}

fs::path WaChatStoreBuilder::place(BackupFixture& backup) const {
  // The manifest row comes first because its identifier decides where the store file goes.
  const std::string store_id = backup.add_row(BackupFixture::kWhatsAppDomain, BackupFixture::kWhatsAppPath);
  const fs::path store = write(backup.blob(store_id));
  for (std::size_t i = 0; i < media_.size(); ++i) {
    const Media& m = media_[i];
    const auto* path = std::get_if<std::string>(&m.local_path);
    // Without a text path there is no name to register, and `none` asks for no manifest row.
    if (path == nullptr || m.blob.kind == Blob::Kind::none) continue;
    const std::string relative = "Message/" + *path;
    const std::string id = backup.add_row(BackupFixture::kWhatsAppDomain, relative, m.blob.file_id);
    // The row has been added by now; crafted and missing items stop here, leaving a manifest entry
    // that this method backs with no file.
    if (m.blob.file_id || m.blob.kind == Blob::Kind::missing) continue;
    const fs::path target = backup.blob(id);
    fs::create_directories(target.parent_path());
    // Opening creates or truncates the file, which is all that `empty` needs.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (m.blob.kind == Blob::Kind::present) out << m.blob.contents;
    // Closed before the resize so that the stream is finished with the file when its size is set.
    out.close();
    if (m.blob.kind == Blob::Kind::sparse) fs::resize_file(target, m.blob.size);
    EXPECT_TRUE(fs::exists(target)) << "WaChatStoreBuilder: cannot write blob " << target;
  }
  return store;
}

}  // namespace qm::test
