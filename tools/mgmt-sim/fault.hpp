// The faults the management server answers with, as values: a type ("TaskInProgress"), a message
// and the HTTP status the type comes with. Every handler returns `Reply<T>`; a fault travels up
// unchanged with MGMT_TRY and becomes the answer body
//   {"fault": {"type": "...", "message": "..."}}
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace mgmtsim {

using Json = nlohmann::json;

struct Fault {
  std::string type;
  std::string message;
  int status = 500;
};

template <class T = void>
using Reply = brevik::expected<T, Fault>;

// The status a fault type comes with (500 for types the protocol does not name).
int faultStatus(std::string_view type);
// A fault of `type` with its protocol status.
Fault makeFault(std::string_view type, std::string message);
inline brevik::unexpected<Fault> refuse(std::string_view type, std::string message) {
  return brevik::unexpected<Fault>(makeFault(type, std::move(message)));
}
// An internal failure (an I/O error of the simulator itself) as the server's general fault.
Fault systemError(const brevik::Error& error);
Json faultBody(const Fault& fault);

// The texts the server uses for its common faults.
inline constexpr std::string_view kNotFoundMessage =
    "The object or item referred to could not be found.";
inline constexpr std::string_view kNotAuthenticatedMessage = "The session is not authenticated.";
inline constexpr std::string_view kInvalidLoginMessage =
    "Cannot complete login due to an incorrect user name or password.";
inline constexpr std::string_view kInvalidGuestLoginMessage =
    "Failed to authenticate with the guest operating system using the supplied credentials.";
inline constexpr std::string_view kAgentUnavailableMessage =
    "The guest operations agent could not be contacted.";
inline constexpr std::string_view kToolsNotRunningMessage =
    "A general system error occurred: error 3016 (guest tools are not running)";

}  // namespace mgmtsim

// Propagates a fault: `auto v = MGMT_TRY(expr);` returns the fault of a failed Reply unchanged.
#define MGMT_TRY(expr)                                                                       \
  ({                                                                                         \
    auto _mgmt_r = (expr);                                                                   \
    if (!_mgmt_r) return ::brevik::unexpected<::mgmtsim::Fault>(std::move(_mgmt_r).error()); \
    std::move(_mgmt_r).value();                                                              \
  })
#define MGMT_CHECK(expr)                                                                     \
  do {                                                                                       \
    auto _mgmt_r = (expr);                                                                   \
    if (!_mgmt_r) return ::brevik::unexpected<::mgmtsim::Fault>(std::move(_mgmt_r).error()); \
  } while (0)
