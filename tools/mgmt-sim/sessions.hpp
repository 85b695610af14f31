// Sessions (the management server's and SSO administration's) and the token service.
//
// A session is a random id bound to a user; it ends at logout, when its user is deleted, or
// when it has not been used for the idle time. Tokens are "<payload>.<mac>": the payload names
// the user and the expiry, the mac is HMAC-SHA256 under a key made for this run.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fault.hpp"

namespace mgmtsim {

using Clock = std::chrono::steady_clock;

class SessionStore {
 public:
  explicit SessionStore(Clock::duration idle) : idle_(idle) {}

  // A new session of `user`; its id.
  std::string open(const std::string& user);
  // The user of a live session, which counts as a use; NotAuthenticated when `id` is empty,
  // unknown or expired.
  Reply<std::string> use(const std::string& id);
  // Ends the session; false when it was not live.
  bool close(const std::string& id);
  // Ends every session of `user`.
  void closeUser(const std::string& user);
  size_t live();

 private:
  void purge(Clock::time_point now);  // with mu_ held

  struct Session {
    std::string user;
    Clock::time_point lastUse;
  };
  const Clock::duration idle_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

class TokenService {
 public:
  explicit TokenService(std::chrono::seconds lifetime = std::chrono::minutes(10));
  std::string issue(const std::string& user);
  // The user a token names; InvalidLogin when it is malformed, not ours or expired.
  Reply<std::string> verify(const std::string& token) const;

 private:
  const std::string key_;
  const std::chrono::seconds lifetime_;
};

}  // namespace mgmtsim
