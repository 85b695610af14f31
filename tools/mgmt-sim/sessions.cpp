/*
 * Keeps the live sessions in a map guarded by a mutex, and makes and checks signed tokens that
 * need no stored state. Expiry has no timer: open, use, close and live first sweep idle entries
 * out under the same lock, so whatever they find afterwards is live. A token carries its own user
 * and expiry, so checking one needs only the key of the TokenService that issued it.
 */
#include "sessions.hpp"

#include "secrets.hpp"

namespace mgmtsim {

std::string SessionStore::open(const std::string& user) {
  std::string id = randomHex(32);
  std::lock_guard lock(mu_);
  purge(Clock::now());
  sessions_[id] = Session{user, Clock::now()};
  return id;
}

Reply<std::string> SessionStore::use(const std::string& id) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  purge(now);
  auto it = id.empty() ? sessions_.end() : sessions_.find(id);
  if (it == sessions_.end())
    return refuse("NotAuthenticated", std::string(kNotAuthenticatedMessage));
  // Restarts the idle time: with 30 minutes allowed, a use at minute 29 keeps the session until
  // minute 59.
  it->second.lastUse = now;
  return it->second.user;
}

bool SessionStore::close(const std::string& id) {
  std::lock_guard lock(mu_);
  // Sweeping first makes a session that has already idled out report false.
  purge(Clock::now());
  return sessions_.erase(id) > 0;
}

void SessionStore::closeUser(const std::string& user) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.user == user; });
}

size_t SessionStore::live() {
  std::lock_guard lock(mu_);
  purge(Clock::now());
  return sessions_.size();
}

void SessionStore::purge(Clock::time_point now) {
  // An entry idle for exactly idle_ is already dropped.
  std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.lastUse >= idle_; });
}

TokenService::TokenService(std::chrono::seconds lifetime)
    : key_(randomHex(32)), lifetime_(lifetime) {}

std::string TokenService::issue(const std::string& user) {
  auto expires = std::chrono::system_clock::now() + lifetime_;
  Json payload = {
      {"sub", user},
      {"exp", std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()},
      {"jti", randomHex(8)}};
  std::string body = base64Url(payload.dump());
  // The mac covers the encoded text, so verify can check it before decoding anything.
  return body + "." + base64Url(hmacSha256(key_, body));
}

Reply<std::string> TokenService::verify(const std::string& token) const {
  auto invalid = [] {
    return refuse("InvalidLogin",
                  "The token is not valid: it is malformed, not signed by this "
                  "server or expired.");
  };
  size_t dot = token.find('.');
  if (dot == std::string::npos) return invalid();
  std::string body = token.substr(0, dot);
  std::string mac;
  if (!unbase64Url(token.substr(dot + 1), mac) || !sameSecret(mac, hmacSha256(key_, body)))
    return invalid();
  std::string text;
  if (!unbase64Url(body, text)) return invalid();
  // With exceptions off, bad JSON yields a discarded value, which is_object refuses.
  Json payload = Json::parse(text, nullptr, false);
  if (!payload.is_object() || !payload.contains("sub") || !payload["sub"].is_string() ||
      !payload.contains("exp") || !payload["exp"].is_number_integer())
    return invalid();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The expiry second itself is too late.
  if (payload["exp"].get<int64_t>() <= now) return invalid();
  return payload["sub"].get<std::string>();
}

}  // namespace mgmtsim
