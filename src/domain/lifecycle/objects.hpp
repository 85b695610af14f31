// Read-only access to the fields of Kubernetes objects held as JSON: nested fields, integers that
// may be unset, labels, annotations and Cluster API conditions. Absent and mistyped fields read as
// unset; nothing here fails.
//
//   auto ready = obj::integer(kcp, {"status", "readyReplicas"});   // std::optional<int64_t>
//   if (obj::conditionIsTrue(cluster, "ControlPlaneAvailable")) ...
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kube/objects.hpp"
#include "util/yamljson.hpp"

namespace brevik::obj {

// The value at the path of object keys, or nullptr when a step is missing or not an object.
using kube::at;

// The integer at the path; unset when missing, null or not an integral number.
std::optional<int64_t> integer(const Json& value, std::initializer_list<std::string_view> path);
// The boolean at the path; unset when missing or not a boolean.
std::optional<bool> boolean(const Json& value, std::initializer_list<std::string_view> path);
// The text at the path; empty when missing or not a string.
std::string string(const Json& value, std::initializer_list<std::string_view> path);
// The text at the path; unset when missing or not a string.
std::optional<std::string> optString(const Json& value,
                                     std::initializer_list<std::string_view> path);

std::string name(const Json& object);
std::string namespaceOf(const Json& object);
// The label / annotation value, unset when the object does not carry it.
std::optional<std::string> label(const Json& object, std::string_view key);
std::optional<std::string> annotation(const Json& object, std::string_view key);

// The condition of that type in status.conditions, or nullptr.
const Json* condition(const Json& object, std::string_view type);
// True when the condition exists and its status is "True".
bool conditionIsTrue(const Json& object, std::string_view type);
// True when the condition exists and its status is "False" (a missing condition is not false).
bool conditionIsFalse(const Json& object, std::string_view type);
// The reason / message / lastTransitionTime of the condition; empty when it is missing.
std::string conditionReason(const Json& object, std::string_view type);
std::string conditionMessage(const Json& object, std::string_view type);
std::string conditionTransitionTime(const Json& object, std::string_view type);

// The items of a list: the array itself, or the "items" array of a list object; nullptr otherwise.
const Json* items(const Json& list);

}  // namespace brevik::obj
