#pragma once
// Writes a WhatsApp `ChatStorage.sqlite` for reader tests: the five tables the chat listing reads
// (sessions, messages, media items, group members, push names). Columns carry no declared type, so a
// value of any SQLite storage type can be stored anywhere (REAL dates, text where a number belongs,
// NULLs):
//
//   WaChatStoreBuilder wa;
//   auto mia = wa.session({.jid = "15550123@s.whatsapp.net", .partner_name = "Mia"});
//   auto photo = wa.media({.local_path = "Media/p.jpg"});
//   wa.message({.session = mia, .date = 708508800.5, .type = 1, .media = photo});
//   backup.place_whatsapp(wa.write(dir / "ChatStorage.sqlite"));
//
// `Z_PK`s are handed out 1, 2, 3 ... per table. Failures fail the current test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::test {

class WaChatStoreBuilder {
 public:
  using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

  struct Session {
    Value type = std::int64_t{0};  // 0 individual, 1 group
    Value jid = nullptr;
    Value partner_name = nullptr;
    Value contact_identifier = nullptr;
  };
  struct Message {
    std::int64_t session = 0;
    Value date = nullptr;  // Apple seconds
    Value text = nullptr;
    Value type = std::int64_t{0};
    std::optional<std::int64_t> media{};
  };
  struct Media {
    Value local_path = nullptr;
    Value title = nullptr;
  };
  struct Member {
    std::int64_t session = 0;
    Value jid = nullptr;
    Value contact_name = nullptr;
    Value first_name = nullptr;
    Value is_active = nullptr;
  };

  std::int64_t session(Session s);
  std::int64_t message(Message m);
  std::int64_t media(Media m);
  void member(Member m);
  void push_name(Value jid, Value name);

  // Writes the file (an existing one replaced) and returns its path.
  std::filesystem::path write(const std::filesystem::path& file) const;

 private:
  std::vector<Session> sessions_;
  std::vector<Message> messages_;
  std::vector<Media> media_;
  std::vector<Member> members_;
  std::vector<std::pair<Value, Value>> push_names_;
};

}  // namespace qm::test
