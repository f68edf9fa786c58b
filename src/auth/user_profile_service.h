#pragma once
// The account profile fetch: base URL, the shared client, the session slot and the token supply.

#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "auth/session_slot.h"
#include "net/http_client.h"

namespace qm::auth {

class UserProfileService {
 public:
  UserProfileService(std::string base_url, std::shared_ptr<net::HttpClient> client,
                     std::shared_ptr<SessionSlot> session, std::shared_ptr<AuthService> auth)
      : base_url(std::move(base_url)), client(std::move(client)), session(std::move(session)), auth(std::move(auth)) {}
  UserProfileService(const UserProfileService&) = delete;
  UserProfileService& operator=(const UserProfileService&) = delete;

  std::string base_url;  // ends in "/"
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<AuthService> auth;
};

}  // namespace qm::auth
