// Fault injection by operation: `--fault SPEC` (repeatable) and POST /sim/faults.
//
// SPEC is a comma-separated list of key=value settings:
//   op=StartProgram        the operation it applies to (one of operationNames(); "*" or absent:
//                          every operation)
//   vm=vm-1                only calls on this VM (transfers count as calls on their VM)
//   count=2                fire on the first N matching calls only (default: every one)
// and what happens, either
//   kind=K                 InvalidState, HostCommunication, TaskInProgress, tools-not-running
//                          (SystemError "... error 3016 (guest tools are not running)"),
//                          agent-not-contacted (GuestOperationsUnavailable), transport (the
//                          connection is closed without an answer), password-policy
//                          (InvalidPassword), already-exists (AlreadyExists)
// or
//   type=X                 a fault of any type X, with status=N (default: the type's status, 500
//                          for types the protocol does not name)
// and optionally
//   message=TEXT           the fault's message instead of the kind's own; it runs to the end of
//                          SPEC (commas allowed), so it comes last
// Examples:
//   op=StartProgram,vm=vm-1,kind=TaskInProgress,count=2
//   op=Login,kind=transport,count=1
//   op=CreatePersonUser,type=InvalidArgument,message=name too long, try again
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"
#include "simkit/counted_rules.hpp"

namespace mgmtsim {

// Every operation the server knows, in the protocol's order.
std::span<const std::string_view> operationNames();
bool knownOperation(std::string_view name);

struct FaultRule {
  std::string spec;        // as given (or as built from a control call)
  std::string operation;   // "" : every operation
  std::string vm;          // "" : any VM, and calls without one
  bool transport = false;  // close the connection without an answer
  Fault fault;             // the answer otherwise
  long count = -1;         // remaining firings; -1 unlimited
};

[[nodiscard]] brevik::Result<FaultRule> parseFaultSpec(std::string_view spec);
// The same settings as a JSON object: {"op", "vm", "kind" | "type", "status", "message",
// "count"}, or {"spec": "..."}.
[[nodiscard]] brevik::Result<FaultRule> faultFromJson(const Json& body);

class FaultSet {
 public:
  void add(FaultRule rule);
  void clear();
  // The first rule that matches `operation` on `vm` and has firings left, used up by one.
  std::optional<FaultRule> fire(std::string_view operation, std::string_view vm);
  // The rules with firings left.
  Json describe() const;

 private:
  simkit::CountedRules<FaultRule> rules_;
};

}  // namespace mgmtsim
