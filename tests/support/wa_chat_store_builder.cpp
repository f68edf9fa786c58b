#include "support/wa_chat_store_builder.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "db/connection.h"

namespace qm::test {

namespace {

void wa_store_bind(db::Statement& st, int index, const WaChatStoreBuilder::Value& v) {
  std::visit(
      [&](const auto& x) {
        auto r = st.bind(index, x);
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

}  // namespace

std::int64_t WaChatStoreBuilder::session(Session s) {
  sessions_.push_back(std::move(s));
  return static_cast<std::int64_t>(sessions_.size());
}

std::int64_t WaChatStoreBuilder::message(Message m) {
  messages_.push_back(std::move(m));
  return static_cast<std::int64_t>(messages_.size());
}

std::int64_t WaChatStoreBuilder::media(Media m) {
  media_.push_back(std::move(m));
  return static_cast<std::int64_t>(media_.size());
}

void WaChatStoreBuilder::member(Member m) { members_.push_back(std::move(m)); }

void WaChatStoreBuilder::push_name(Value jid, Value name) { push_names_.emplace_back(std::move(jid), std::move(name)); }

std::filesystem::path WaChatStoreBuilder::write(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::remove(file);
  auto conn = db::Connection::open(file.string(), db::kReadWriteCreate);
  EXPECT_TRUE(conn) << conn.error().text;
  if (!conn) return file;
  auto ddl = conn->exec(
      "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME, "
      "ZCONTACTIDENTIFIER);"
      "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION, ZMESSAGEDATE, ZTEXT, ZMESSAGETYPE, ZMEDIAITEM);"
      "CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMEDIALOCALPATH, ZTITLE);"
      "CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME, "
      "ZISACTIVE);"
      "CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, ZJID, ZPUSHNAME);"
      "BEGIN");
  EXPECT_TRUE(ddl) << ddl.error().text;
  std::int64_t pk = 0;
  for (const auto& s : sessions_) {
    wa_store_insert(*conn, "INSERT INTO ZWACHATSESSION VALUES (?1, ?2, ?3, ?4, ?5)",
                    {++pk, s.type, s.jid, s.partner_name, s.contact_identifier});
  }
  pk = 0;
  for (const auto& m : media_) {
    wa_store_insert(*conn, "INSERT INTO ZWAMEDIAITEM VALUES (?1, ?2, ?3)", {++pk, m.local_path, m.title});
  }
  pk = 0;
  for (const auto& m : messages_) {
    wa_store_insert(*conn, "INSERT INTO ZWAMESSAGE VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {++pk, m.session, m.date, m.text, m.type, wa_store_id(m.media)});
  }
  pk = 0;
  for (const auto& m : members_) {
    wa_store_insert(*conn, "INSERT INTO ZWAGROUPMEMBER VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {++pk, m.session, m.jid, m.contact_name, m.first_name, m.is_active});
  }
  pk = 0;
  for (const auto& [jid, name] : push_names_) {
    wa_store_insert(*conn, "INSERT INTO ZWAPROFILEPUSHNAME VALUES (?1, ?2, ?3)", {++pk, jid, name});
  }
  auto commit = conn->exec("COMMIT");
  EXPECT_TRUE(commit) << commit.error().text;
  return file;
}

}  // namespace qm::test
