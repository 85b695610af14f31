/*
 * Turns fault settings, from a text spec or a JSON object, into FaultRule values and picks the
 * rule that answers a call. Both parsers only collect text and numbers into Settings; build then
 * makes the checks they share, so the two forms accept the same combinations. A rule goes into the
 * FaultSet with add, and fire later matches it by operation and VM, where an empty field in the
 * rule matches everything.
 */
#include "faults.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>

namespace mgmtsim {

using brevik::ErrorKind;
using brevik::fail;
using brevik::Result;

namespace {

// The size must equal the number of names: a spare element would be an empty name, and
// knownOperation would then accept "op=".
constexpr std::array<std::string_view, 23> kOperations = {
    "Login",
    "KeepAlive",
    "Logout",
    "IssueToken",
    "SsoLogin",
    "PasswordPolicy",
    "CreatePersonUser",
    "FindPersonUser",
    "AddUsersToGroup",
    "DeletePrincipal",
    "RoleList",
    "AddRole",
    "RemoveRole",
    "SetEntityPermissions",
    "RemoveEntityPermission",
    "InitiateFileTransferToGuest",
    "InitiateFileTransferFromGuest",
    "MoveFile",
    "DeleteFile",
    "StartProgram",
    "ListProcesses",
    "PutTransfer",
    "GetTransfer",
};

// A named kind: its fault, or the dropped connection.
Result<FaultRule> applyKind(FaultRule rule, std::string_view kind) {
  static constexpr std::string_view kNotNow = "The operation is not allowed in the current state.";
  // These two kinds are themselves fault type names, so the kind goes to makeFault as it is and
  // both get status 409 from the table.
  if (kind == "InvalidState" || kind == "TaskInProgress") {
    rule.fault = makeFault(kind, std::string(kNotNow));
  } else if (kind == "HostCommunication") {
    rule.fault =
        makeFault(kind, "Unable to communicate with the remote host, since it is disconnected.");
  } else if (kind == "tools-not-running") {
    rule.fault = makeFault("SystemError", std::string(kToolsNotRunningMessage));
  } else if (kind == "agent-not-contacted") {
    rule.fault = makeFault("GuestOperationsUnavailable", std::string(kAgentUnavailableMessage));
  } else if (kind == "transport") {
    // The fault stays at its default, with an empty type and message, so whoever handles a fired
    // rule has to look at transport before using the fault.
    rule.transport = true;
  } else if (kind == "password-policy") {
    rule.fault = makeFault("InvalidPassword", "The password does not satisfy the password policy.");
  } else if (kind == "already-exists") {
    rule.fault =
        makeFault("AlreadyExists", "The specified key, name, or identifier already exists.");
  } else {
    return fail(fmt::format("unknown fault kind \"{}\" (InvalidState, HostCommunication, "
                            "TaskInProgress, tools-not-running, agent-not-contacted, transport, "
                            "password-policy, already-exists)",
                            kind),
                ErrorKind::Invalid);
  }
  return rule;
}

bool validType(std::string_view type) {
  if (type.empty() || type.size() > 64) return false;
  for (char c : type)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The settings of one rule, however they were given.
struct Settings {
  // Optional keeps "not given" apart from "given but empty": "vm=" stores an empty text and so
  // matches any VM, while "op=" is refused as an unknown operation.
  std::optional<std::string> op, vm, kind, type, message;
  std::optional<long> count;
  std::optional<int> status;
};

Result<FaultRule> build(const Settings& s, std::string spec) {
  FaultRule rule;
  rule.spec = std::move(spec);
  // "*" and a missing op both leave rule.operation empty, which fire takes as every operation.
  if (s.op && *s.op != "*") {
    if (!knownOperation(*s.op))
      return fail(fmt::format("unknown operation \"{}\"", *s.op), ErrorKind::Invalid);
    rule.operation = *s.op;
  }
  if (s.vm) rule.vm = *s.vm;
  if (s.count) {
    // The rule uses -1 for unlimited, so "count=-1" must not get through; unlimited is asked for
    // by leaving count out.
    if (*s.count < 1) return fail("count must be at least 1", ErrorKind::Invalid);
    rule.count = *s.count;
  }
  // Equal flags mean that both or neither were given, and either case is refused.
  if (s.kind.has_value() == s.type.has_value())
    return fail("a fault needs exactly one of kind= and type=", ErrorKind::Invalid);
  if (s.kind) {
    // The rule passes through applyKind and back, keeping the spec, operation, VM and count set
    // above. This has to come before the message check, which reads the transport flag set there.
    rule = BREVIK_TRY(applyKind(std::move(rule), *s.kind));
    if (s.status) return fail("status= goes with type=, not kind=", ErrorKind::Invalid);
    if (s.message && rule.transport)
      return fail("a transport fault has no message", ErrorKind::Invalid);
  } else {
    if (!validType(*s.type))
      return fail(fmt::format("invalid fault type \"{}\"", *s.type), ErrorKind::Invalid);
    // The status comes from the table first and status= may then replace it: type=NotFound gives
    // 404, a type outside the table gives 500, and type=NotFound with status=410 gives 410.
    rule.fault = makeFault(*s.type, fmt::format("Injected fault {}.", *s.type));
    if (s.status) {
      if (*s.status < 400 || *s.status > 599)
        return fail("status must be between 400 and 599", ErrorKind::Invalid);
      rule.fault.status = *s.status;
    }
  }
  // This comes last so that a given text replaces the default one of either the kind or the type.
  if (s.message) rule.fault.message = *s.message;
  return rule;
}

template <class T>
Result<T> number(std::string_view key, std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that does not fit, so the end is checked too: "2x"
  // parses as 2 but is refused. Empty text and values out of range for T set ec.
  if (ec != std::errc() || p != text.data() + text.size())
    return fail(fmt::format("{}= needs a number, not \"{}\"", key, text), ErrorKind::Invalid);
  return v;
}

}  // namespace

std::span<const std::string_view> operationNames() {
  return kOperations;
}

bool knownOperation(std::string_view name) {
  for (auto op : kOperations)
    if (op == name) return true;
  return false;
}

Result<FaultRule> parseFaultSpec(std::string_view spec) {
  // The parsing sits in a lambda so that every early return, including those inside BREVIK_TRY,
  // ends up at the one place below that adds the whole spec to the error.
  auto parsed = [&]() -> Result<FaultRule> {
    Settings s;
    size_t pos = 0;
    // An empty spec skips the loop and is refused in build for having neither kind nor type. A key
    // given twice keeps its last value.
    while (pos < spec.size()) {
      size_t comma = spec.find(',', pos);
      std::string_view part =
          spec.substr(pos, comma == std::string_view::npos ? spec.npos : comma - pos);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos)
        return fail(fmt::format("\"{}\" is not key=value", part), ErrorKind::Invalid);
      std::string_view key = part.substr(0, eq);
      // The text is cut from spec, not from part, which ends at the next comma. In
      // "op=Login,type=X,message=a, b" the part starts at 16 and its '=' is at offset 7, so the
      // message is everything from 24 on: "a, b".
      if (key == "message") {
        // The message runs to the end, commas and all.
        s.message = std::string(spec.substr(pos + eq + 1));
        break;
      }
      std::string value(part.substr(eq + 1));
      if (key == "op") {
        s.op = value;
      } else if (key == "vm") {
        s.vm = value;
      } else if (key == "kind") {
        s.kind = value;
      } else if (key == "type") {
        s.type = value;
      } else if (key == "count") {
        s.count = BREVIK_TRY(number<long>(key, value));
      } else if (key == "status") {
        s.status = BREVIK_TRY(number<int>(key, value));
      } else {
        return fail(fmt::format("unknown key \"{}\"", key), ErrorKind::Invalid);
      }
      // One comma at the very end is accepted, as pos then equals the size and the loop stops. An
      // empty part between two commas has no '=' and is refused.
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    return build(s, std::string(spec));
  }();
  if (!parsed) return fail(parsed.error().wrap(fmt::format("invalid fault \"{}\"", spec)));
  return parsed;
}

Result<FaultRule> faultFromJson(const Json& body) {
  if (!body.is_object()) return fail("a fault is a JSON object", ErrorKind::Invalid);
  if (body.contains("spec")) {
    if (!body["spec"].is_string() || body.size() != 1)
      return fail("\"spec\" is a text and comes alone", ErrorKind::Invalid);
    return parseFaultSpec(body["spec"].get<std::string>());
  }
  Settings s;
  for (const auto& [key, value] : body.items()) {
    // Only JSON integers pass here: 2 is taken, while 2.0 and "2" are refused.
    if (key == "count" || key == "status") {
      if (!value.is_number_integer())
        return fail(fmt::format("\"{}\" is a whole number", key), ErrorKind::Invalid);
      if (key == "count") s.count = value.get<long>();
      if (key == "status") s.status = value.get<int>();
      continue;
    }
    if (!value.is_string()) return fail(fmt::format("\"{}\" is a text", key), ErrorKind::Invalid);
    std::string v = value.get<std::string>();
    if (key == "op") {
      s.op = v;
    } else if (key == "vm") {
      s.vm = v;
    } else if (key == "kind") {
      s.kind = v;
    } else if (key == "type") {
      s.type = v;
    } else if (key == "message") {
      s.message = v;
    } else {
      return fail(fmt::format("unknown key \"{}\"", key), ErrorKind::Invalid);
    }
  }
  // The whole object, dumped as text, becomes the rule's spec, so describe shows such a rule as
  // JSON.
  return build(s, body.dump());
}

void FaultSet::add(FaultRule rule) {
  rules_.add(std::move(rule));
}

void FaultSet::clear() {
  rules_.clear();
}

std::optional<FaultRule> FaultSet::fire(std::string_view operation, std::string_view vm) {
  return rules_.fire([&](const FaultRule& rule) {
    // A rule that names a VM does not match a call made with an empty vm.
    return (rule.operation.empty() || rule.operation == operation) &&
           (rule.vm.empty() || rule.vm == vm);
  });
}

Json FaultSet::describe() const {
  Json out = Json::array();
  rules_.forEachLeft([&](const FaultRule& rule) {
    // For a rule without a count, "remaining" is -1.
    out.push_back({{"spec", rule.spec}, {"remaining", rule.count}});
  });
  return out;
}

}  // namespace mgmtsim
