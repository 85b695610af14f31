#include "mgmt/api.hpp"

#include <array>

namespace brevik::mgmt {
namespace {

// One identity per known fault type, so that the type survives any number of wrap() layers; a
// type the client does not know rides on kUnknownFault with its name as the text of the layer
// just outside it.
struct KnownFault {
  std::string_view type;
  Sentinel sentinel;
  ErrorKind kind;
};

// Sentinel texts are never shown: the fault's own text is the whole text of the error.
constinit const std::array<KnownFault, 14> kKnownFaults{{
    {kFaultInvalidState, {"InvalidState"}, ErrorKind::Conflict},
    {kFaultHostCommunication, {"HostCommunication"}, ErrorKind::Unavailable},
    {kFaultTaskInProgress, {"TaskInProgress"}, ErrorKind::Conflict},
    {kFaultNotFound, {"NotFound"}, ErrorKind::NotFound},
    {kFaultAlreadyExists, {"AlreadyExists"}, ErrorKind::AlreadyExists},
    {kFaultInvalidPassword, {"InvalidPassword"}, ErrorKind::Invalid},
    {kFaultNoPermission, {"NoPermission"}, ErrorKind::Forbidden},
    {kFaultNotAuthenticated, {"NotAuthenticated"}, ErrorKind::Unauthorized},
    {kFaultInvalidLogin, {"InvalidLogin"}, ErrorKind::Unauthorized},
    {kFaultGuestAuth, {"InvalidGuestLogin"}, ErrorKind::Unauthorized},
    {kFaultFileNotFound, {"FileNotFound"}, ErrorKind::NotFound},
    {kFaultSystemError, {"SystemError"}, ErrorKind::Internal},
    {kFaultGuestAgentUnavailable, {"GuestOperationsUnavailable"}, ErrorKind::Unavailable},
    {kFaultInvalidArgument, {"InvalidArgument"}, ErrorKind::BadRequest},
}};

constinit const Sentinel kUnknownFault{"server fault"};

bool isLeaf(const Error& e) {
  return e.cause() == nullptr && e.members().empty();
}

// The type of the first fault found walking the chain outside-in (members in order).
std::optional<std::string> findType(const Error& e) {
  if (isLeaf(e)) {
    for (const auto& known : kKnownFaults) {
      if (e.is(known.sentinel)) return std::string(known.type);
    }
    return std::nullopt;
  }
  if (const Error* cause = e.cause()) {
    if (isLeaf(*cause) && cause->is(kUnknownFault)) return e.message();
    if (auto type = findType(*cause)) return type;
  }
  for (const Error& member : e.members()) {
    if (auto type = findType(member)) return type;
  }
  return std::nullopt;
}

}  // namespace

Error faultError(std::string_view type, std::string_view message) {
  std::string text = "ServerFaultCode: " + std::string(message);
  for (const auto& known : kKnownFaults) {
    if (known.type == type) {
      return Error::withCause(std::move(text), Error::of(known.sentinel, known.kind));
    }
  }
  return Error::withCause(std::move(text),
                          Error::withCause(std::string(type), Error::of(kUnknownFault)));
}

std::string faultType(const Error& error) {
  return findType(error).value_or(std::string());
}

}  // namespace brevik::mgmt
