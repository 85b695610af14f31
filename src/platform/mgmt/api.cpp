#include "mgmt/api.hpp"

#include <deque>
#include <mutex>

namespace brevik::mgmt {
namespace {

// One sentinel per fault type ever seen, so a fault's type is recognised through any number of
// wraps. The set only grows; its members never move (deque), so their addresses stay valid.
struct FaultTypes {
  std::mutex mu;
  std::deque<std::string> names;
  std::deque<Sentinel> sentinels;

  const Sentinel& intern(std::string_view type) {
    std::lock_guard lock(mu);
    for (const auto& s : sentinels)
      if (s.text == type) return s;
    names.emplace_back(type);
    sentinels.push_back(Sentinel{names.back()});
    return sentinels.back();
  }

  std::string find(const Error& error) {
    std::lock_guard lock(mu);
    for (const auto& s : sentinels)
      if (error.is(s)) return std::string(s.text);
    return {};
  }
};

FaultTypes& faultTypes() {
  static FaultTypes types;
  return types;
}

ErrorKind kindOf(std::string_view type) {
  if (type == kFaultNotFound || type == kFaultFileNotFound) return ErrorKind::NotFound;
  if (type == kFaultAlreadyExists) return ErrorKind::AlreadyExists;
  if (type == kFaultInvalidLogin || type == kFaultNotAuthenticated || type == kFaultGuestAuth)
    return ErrorKind::Unauthorized;
  if (type == kFaultNoPermission) return ErrorKind::Forbidden;
  if (type == kFaultHostCommunication || type == kFaultGuestAgentUnavailable)
    return ErrorKind::Unavailable;
  if (type == kFaultInvalidState || type == kFaultTaskInProgress) return ErrorKind::Conflict;
  if (type == kFaultInvalidPassword) return ErrorKind::Invalid;
  return ErrorKind::None;
}

}  // namespace

Error faultError(std::string_view type, std::string_view message) {
  const Sentinel& sentinel = faultTypes().intern(type);
  return Error::withCause("ServerFaultCode: " + std::string(message),
                          Error::of(sentinel, kindOf(type)));
}

std::string faultType(const Error& error) {
  return faultTypes().find(error);
}

}  // namespace brevik::mgmt
