// Condition readers of the object tree, and the rules that tell two conditions apart.
//
// Current conditions are the standard Kubernetes records at status.conditions; V1Beta1 conditions
// are the deprecated, severity-carrying Cluster API records at
// status.deprecated.v1beta1.conditions. Both lists are read leniently: a missing or malformed list
// reads as empty.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "kube/objects.hpp"

namespace brevik::inspect {

class TreeObject;

// The current conditions in stored order.
std::vector<kube::Condition> currentConditions(const TreeObject& obj);
// The V1Beta1 conditions in stored order.
std::vector<kube::Condition> v1beta1Conditions(const TreeObject& obj);

std::optional<kube::Condition> GetReadyCondition(const TreeObject& obj);
std::optional<kube::Condition> GetAvailableCondition(const TreeObject& obj);
// The current UpToDate condition of typed Cluster API objects and view nodes; always absent for
// objects read through a contract reference.
std::optional<kube::Condition> GetMachineUpToDateCondition(const TreeObject& obj);
std::optional<kube::Condition> GetV1Beta1ReadyCondition(const TreeObject& obj);

// Current conditions agree when both are absent, or both are present with equal status and reason.
bool sameCondition(const std::optional<kube::Condition>& a,
                   const std::optional<kube::Condition>& b);
// V1Beta1 conditions agree when both are absent, or both are present with equal status, severity
// and reason.
bool sameV1Beta1Condition(const std::optional<kube::Condition>& a,
                          const std::optional<kube::Condition>& b);

// An RFC 3339 time ("2024-05-01T10:00:00Z", fractions and numeric offsets allowed); nothing for
// any other text.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);

}  // namespace brevik::inspect
