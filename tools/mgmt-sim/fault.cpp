/*
 * Makes the fault values that requests are refused with and turns them into JSON bodies. Each
 * fault made here gets its HTTP status from one table, by way of faultStatus. The body carries
 * only type and message, so the status has to be taken from the Fault itself.
 */
#include "fault.hpp"

#include <array>
#include <utility>

namespace mgmtsim {

namespace {

// The size must equal the number of rows: a spare row would have an empty name and status 0, which
// an empty type would match.
constexpr std::array<std::pair<std::string_view, int>, 14> kStatuses = {{
    {"InvalidLogin", 401},
    {"NotAuthenticated", 401},
    {"NoPermission", 403},
    {"NotFound", 404},
    {"FileNotFound", 404},
    {"AlreadyExists", 409},
    {"InvalidPassword", 400},
    {"InvalidGuestLogin", 400},
    {"InvalidState", 409},
    {"TaskInProgress", 409},
    {"HostCommunication", 503},
    {"GuestOperationsUnavailable", 503},
    {"SystemError", 500},
    {"InvalidArgument", 400},
}};

}  // namespace

int faultStatus(std::string_view type) {
  for (const auto& [name, status] : kStatuses)
    if (name == type) return status;
  return 500;
}

Fault makeFault(std::string_view type, std::string message) {
  return Fault{std::string(type), std::move(message), faultStatus(type)};
}

Fault systemError(const brevik::Error& error) {
  return makeFault("SystemError", "A general system error occurred: " + error.message());
}

Json faultBody(const Fault& fault) {
  return Json{{"fault", {{"type", fault.type}, {"message", fault.message}}}};
}

}  // namespace mgmtsim
