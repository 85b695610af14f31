/*
 * Reads fields in two steps: at() walks to a value, then a type check decides whether it counts.
 * Names, namespaces and condition fields go through string(), which turns an unset text into an
 * empty one, while the readers of a single condition share the scan in condition(). Pointers
 * handed back point into the caller's JSON, so they last no longer than that object and its
 * current contents.
 */
#include "lifecycle/objects.hpp"

namespace brevik::obj {

std::optional<int64_t> integer(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* v = at(value, path);
  if (v == nullptr) return std::nullopt;
  // A floating-point number is refused even when it is whole: 3 is read, 3.0 is unset.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return std::nullopt;
}

std::optional<bool> boolean(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* v = at(value, path);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string string(const Json& value, std::initializer_list<std::string_view> path) {
  // Merges a missing text with an empty one; callers that must tell them apart need optString.
  return optString(value, path).value_or("");
}

std::optional<std::string> optString(const Json& value,
                                     std::initializer_list<std::string_view> path) {
  const Json* v = at(value, path);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string name(const Json& object) {
  return string(object, {"metadata", "name"});
}
std::string namespaceOf(const Json& object) {
  return string(object, {"metadata", "namespace"});
}

namespace {
// The key is looked up whole, so dots and slashes in a label or annotation name do not split it
// into steps.
std::optional<std::string> metadataEntry(const Json& object, std::string_view map,
                                         std::string_view key) {
  const Json* m = at(object, {"metadata", map});
  if (m == nullptr || !m->is_object()) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::optional<std::string> label(const Json& object, std::string_view key) {
  return metadataEntry(object, "labels", key);
}
std::optional<std::string> annotation(const Json& object, std::string_view key) {
  return metadataEntry(object, "annotations", key);
}

// The first entry of the type wins if the list repeats it, and entries that are not objects are
// passed over.
const Json* condition(const Json& object, std::string_view type) {
  const Json* list = at(object, {"status", "conditions"});
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const Json& c : *list) {
    if (c.is_object() && string(c, {"type"}) == type) return &c;
  }
  return nullptr;
}

bool conditionIsTrue(const Json& object, std::string_view type) {
  const Json* c = condition(object, type);
  return c != nullptr && string(*c, {"status"}) == "True";
}
bool conditionIsFalse(const Json& object, std::string_view type) {
  const Json* c = condition(object, type);
  return c != nullptr && string(*c, {"status"}) == "False";
}

namespace {
std::string conditionField(const Json& object, std::string_view type, std::string_view field) {
  const Json* c = condition(object, type);
  return c == nullptr ? std::string() : string(*c, {field});
}
}  // namespace

std::string conditionReason(const Json& object, std::string_view type) {
  return conditionField(object, type, "reason");
}
std::string conditionMessage(const Json& object, std::string_view type) {
  return conditionField(object, type, "message");
}
std::string conditionTransitionTime(const Json& object, std::string_view type) {
  return conditionField(object, type, "lastTransitionTime");
}

const Json* items(const Json& list) {
  if (list.is_array()) return &list;
  const Json* i = at(list, {"items"});
  // A list object whose items is null yields a pointer to that null, so a non-null result is not
  // always an array.
  if (i != nullptr && (i->is_array() || i->is_null())) return i;
  return nullptr;
}

}  // namespace brevik::obj
