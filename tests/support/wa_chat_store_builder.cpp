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

void wa_store_bind(db::Statement& st, int index, const WaChatStoreBuilder::Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        db::SqlResult<void> r;
        if constexpr (std::is_same_v<X, std::vector<std::uint8_t>>) {
          r = st.bind(index, db::Blob{x});
        } else {
          r = st.bind(index, x);
        }
        ASSERT_TRUE(r) << r.error().text;
      },
      v);
}

void wa_store_insert(db::Connection& conn, const char* sql, std::initializer_list<WaChatStoreBuilder::Value> values) {
  auto st = conn.prepare(sql);
  ASSERT_TRUE(st) << st.error().text;
  int i = 1;
  for (const auto& v : values) wa_store_bind(*st, i++, v);
  auto r = st->run();
  ASSERT_TRUE(r) << r.error().text;
}

WaChatStoreBuilder::Value wa_store_id(std::optional<std::int64_t> id) {
  if (!id) return nullptr;
  return *id;
}

struct WaStoreTable {
  const char* name;
  const char* ddl;
};

constexpr WaStoreTable kWaStoreTables[] = {
    {"ZWACHATSESSION",
     "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME, "
     "ZCONTACTIDENTIFIER, ZGROUPINFO)"},
    {"ZWAMESSAGE",
     "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION, ZMESSAGEDATE, ZTEXT, ZMESSAGETYPE, ZMEDIAITEM, "
     "ZFROMJID, ZISFROMME, ZGROUPMEMBER, ZSTANZAID)"},
    {"ZWAMEDIAITEM",
     "CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMEDIALOCALPATH, ZTITLE, ZMESSAGE, ZFILESIZE, "
     "ZMOVIEDURATION)"},
    {"ZWAGROUPMEMBER",
     "CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME, "
     "ZISACTIVE)"},
    {"ZWAPROFILEPUSHNAME", "CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, ZJID, ZPUSHNAME)"},
};

}  // namespace

std::int64_t WaChatStoreBuilder::session(Session s) {
  sessions_.push_back(std::move(s));
  return static_cast<std::int64_t>(sessions_.size());
}

std::int64_t WaChatStoreBuilder::message(Message m) {
  if (!m.pk) m.pk = next_message_pk_;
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

void WaChatStoreBuilder::omit_table(std::string table) { omitted_.insert(std::move(table)); }

std::string WaChatStoreBuilder::file_id(std::int64_t media_pk) const {
  if (media_pk < 1 || media_pk > static_cast<std::int64_t>(media_.size())) return {};
  const Media& m = media_[static_cast<std::size_t>(media_pk - 1)];
  const auto* path = std::get_if<std::string>(&m.local_path);
  if (path == nullptr) return {};
  if (m.blob.file_id) return *m.blob.file_id;
  return BackupFixture::file_id_for(BackupFixture::kWhatsAppDomain, "Message/" + *path);
}

fs::path WaChatStoreBuilder::write(const fs::path& file) const {
  fs::create_directories(file.parent_path());
  fs::remove(file);
  auto conn = db::Connection::open(file.string(), db::kReadWriteCreate);
  EXPECT_TRUE(conn) << conn.error().text;
  if (!conn) return file;
  for (const auto& t : kWaStoreTables) {
    if (omitted_.contains(t.name)) continue;
    auto ddl = conn->exec(t.ddl);
    EXPECT_TRUE(ddl) << ddl.error().text;
  }
  auto begin = conn->exec("BEGIN");
  EXPECT_TRUE(begin) << begin.error().text;
  const auto wanted = [&](const char* table) { return !omitted_.contains(table); };

  // The owning message of each media item: the first message that names it.
  std::map<std::int64_t, std::int64_t> owner;
  for (const auto& m : messages_) {
    if (m.media) owner.emplace(*m.media, *m.pk);
  }

  std::int64_t pk = 0;
  for (const auto& s : sessions_) {
    ++pk;
    if (!wanted("ZWACHATSESSION")) continue;
    wa_store_insert(*conn, "INSERT INTO ZWACHATSESSION VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {pk, s.type, s.jid, s.partner_name, s.contact_identifier, s.group_info});
  }
  pk = 0;
  for (const auto& m : media_) {
    ++pk;
    if (!wanted("ZWAMEDIAITEM")) continue;
    Value message = nullptr;
    if (m.message) {
      message = *m.message;
    } else if (auto it = owner.find(pk); it != owner.end()) {
      message = it->second;
    }
    wa_store_insert(*conn, "INSERT INTO ZWAMEDIAITEM VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {pk, m.local_path, m.title, message, m.file_size, m.movie_duration});
  }
  for (const auto& m : messages_) {
    if (!wanted("ZWAMESSAGE")) break;
    wa_store_insert(*conn, "INSERT INTO ZWAMESSAGE VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                    {*m.pk, m.session, m.date, m.text, m.type, wa_store_id(m.media), m.from_jid, m.is_from_me,
                     m.group_member, m.stanza_id});
  }
  for (const auto& m : members_) {
    if (!wanted("ZWAGROUPMEMBER")) break;
    wa_store_insert(*conn, "INSERT INTO ZWAGROUPMEMBER VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {*m.pk, m.session, m.jid, m.contact_name, m.first_name, m.is_active});
  }
  pk = 0;
  for (const auto& [jid, name] : push_names_) {
    ++pk;
    if (!wanted("ZWAPROFILEPUSHNAME")) continue;
    wa_store_insert(*conn, "INSERT INTO ZWAPROFILEPUSHNAME VALUES (?1, ?2, ?3)", {pk, jid, name});
  }
  auto commit = conn->exec("COMMIT");
  EXPECT_TRUE(commit) << commit.error().text;
  return file;
}

fs::path WaChatStoreBuilder::place(BackupFixture& backup) const {
  const std::string store_id = backup.add_row(BackupFixture::kWhatsAppDomain, BackupFixture::kWhatsAppPath);
  const fs::path store = write(backup.blob(store_id));
  for (std::size_t i = 0; i < media_.size(); ++i) {
    const Media& m = media_[i];
    const auto* path = std::get_if<std::string>(&m.local_path);
    if (path == nullptr || m.blob.kind == Blob::Kind::none) continue;
    const std::string relative = "Message/" + *path;
    const std::string id = backup.add_row(BackupFixture::kWhatsAppDomain, relative, m.blob.file_id);
    if (m.blob.file_id || m.blob.kind == Blob::Kind::missing) continue;
    const fs::path target = backup.blob(id);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (m.blob.kind == Blob::Kind::present) out << m.blob.contents;
    out.close();
    if (m.blob.kind == Blob::Kind::sparse) fs::resize_file(target, m.blob.size);
    EXPECT_TRUE(fs::exists(target)) << "WaChatStoreBuilder: cannot write blob " << target;
  }
  return store;
}

}  // namespace qm::test
