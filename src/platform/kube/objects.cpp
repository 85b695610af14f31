/*
 * Reads and edits Kubernetes objects held as raw JSON trees. The free functions walk a path and
 * return a pointer into the tree, null when a step is missing, and the class methods turn that
 * into strings, optionals, maps or copies. Object accessors walk raw_ again on each call, so an
 * edit shows at the next read. Pointers and references into a tree hold only until that part of it
 * is changed or replaced, for example by assign.
 */
#include "kube/objects.hpp"

#include <fmt/format.h>

#include "kube/base64.hpp"

namespace brevik::kube {
namespace {

std::string groupVersionText(const std::string& apiVersion) {
  // Core kinds have no group: "/v1".
  return apiVersion.find('/') == std::string::npos ? "/" + apiVersion : apiVersion;
}

// Null or a non-object gives an empty map. Entries whose value is not a string are dropped here,
// while mapValue reports such a key as present with an empty text.
std::map<std::string, std::string> stringMap(const Json* m) {
  std::map<std::string, std::string> out;
  if (m == nullptr || !m->is_object()) return out;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace

// Elements that are not objects are skipped. A field that is missing or not a string reads as "",
// so a condition without a type is still returned.
std::vector<Condition> conditionsAt(const Json& raw, std::string_view path) {
  std::vector<Condition> out;
  const Json* list = lookup(raw, path);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    auto s = [&](const char* k) {
      auto it = c.find(k);
      return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The values go in by position and all are strings, so a changed order would still compile and
    // mix up the fields.
    out.push_back(Condition{s("type"), s("status"), s("reason"), s("message"),
                            s("lastTransitionTime"), s("severity")});
  }
  return out;
}

// Each dot separates two keys, so a key that itself holds a dot cannot be reached; at() takes such
// keys. For "spec.topology" the first round finds the dot at 4 and reads "spec", the second starts
// at 5, finds no dot, reads "topology" and stops. A JSON null at the end of the path is returned
// as a value, not as nullptr.
const Json* lookup(const Json& obj, std::string_view dottedPath) {
  const Json* cur = &obj;
  size_t start = 0;
  // Start may equal the size: "a." then looks up an empty key after "a", and an empty path looks
  // up the key "" instead of returning obj itself.
  while (start <= dottedPath.size()) {
    auto dot = dottedPath.find('.', start);
    auto key = dottedPath.substr(
        start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

// Keys are taken whole, dots included. An empty path returns obj itself.
const Json* at(const Json& obj, std::span<const std::string_view> path) {
  const Json* cur = &obj;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A JSON null counts as missing here, unlike in lookup and at.
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A present but empty string is returned as it is; the fallback covers missing, null and
// non-string values.
std::string textField(const Json& obj, std::string_view key, std::string_view otherwise) {
  const Json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(otherwise);
}

bool boolField(const Json& obj, std::string_view key, bool otherwise) {
  const Json* v = field(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : otherwise;
}

Object::Object(std::string_view apiVersion, std::string_view kind) : raw_(Json::object()) {
  raw_["apiVersion"] = std::string(apiVersion);
  raw_["kind"] = std::string(kind);
}

// A replacement without apiVersion or kind keeps the ones held before, so the object does not lose
// its type. A replacement that is not an object becomes an empty one with just those two.
void Object::assign(Json raw) {
  // Both are copied out first because they live in raw_, which is overwritten below.
  std::string av = apiVersion();
  std::string k = kind();
  raw_ = std::move(raw);
  if (!raw_.is_object()) raw_ = Json::object();
  if (!raw_.contains("apiVersion") && !av.empty()) raw_["apiVersion"] = av;
  if (!raw_.contains("kind") && !k.empty()) raw_["kind"] = k;
}

std::string Object::stringAt(std::string_view path) const {
  const Json* v = lookup(raw_, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Any JSON number is accepted, and a fraction is cut off: 2.9 reads as 2.
std::optional<int64_t> Object::intAt(std::string_view path) const {
  const Json* v = lookup(raw_, path);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<bool> Object::boolAt(std::string_view path) const {
  const Json* v = lookup(raw_, path);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string Object::apiVersion() const {
  return stringAt("apiVersion");
}
std::string Object::kind() const {
  return stringAt("kind");
}
std::string Object::typeString() const {
  return fmt::format("{}, Kind={}", groupVersionText(apiVersion()), kind());
}
std::string Object::name() const {
  return stringAt("metadata.name");
}
std::string Object::namespaceName() const {
  return stringAt("metadata.namespace");
}
std::string Object::uid() const {
  return stringAt("metadata.uid");
}
std::string Object::resourceVersion() const {
  return stringAt("metadata.resourceVersion");
}
std::string Object::creationTimestamp() const {
  return stringAt("metadata.creationTimestamp");
}
std::string Object::deletionTimestamp() const {
  return stringAt("metadata.deletionTimestamp");
}
std::map<std::string, std::string> Object::labels() const {
  return stringMap(lookup(raw_, "metadata.labels"));
}
std::map<std::string, std::string> Object::annotations() const {
  return stringMap(lookup(raw_, "metadata.annotations"));
}

// Tells an absent key (nullopt) from one whose value is not a string (""). The key is sought
// whole, so "app.kubernetes.io/name" works, where a dotted path would split it.
static std::optional<std::string> mapValue(const Json* m, std::string_view key) {
  if (m == nullptr || !m->is_object()) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::string> Object::label(std::string_view key) const {
  return mapValue(lookup(raw_, "metadata.labels"), key);
}
std::optional<std::string> Object::annotation(std::string_view key) const {
  return mapValue(lookup(raw_, "metadata.annotations"), key);
}

// The shared empty array gives the returned reference something to refer to when the object has no
// owner list.
const Json& Object::ownerReferences() const {
  static const Json empty = Json::array();
  const Json* v = lookup(raw_, "metadata.ownerReferences");
  return v != nullptr && v->is_array() ? *v : empty;
}

// In this and the other setters, operator[] creates metadata and the maps below it when they are
// missing or null; a value of another type there makes it throw.
void Object::setName(std::string_view name) {
  raw_["metadata"]["name"] = std::string(name);
}
void Object::setNamespace(std::string_view ns) {
  raw_["metadata"]["namespace"] = std::string(ns);
}
void Object::setLabel(std::string_view key, std::string_view value) {
  raw_["metadata"]["labels"][std::string(key)] = std::string(value);
}
void Object::setAnnotation(std::string_view key, std::string_view value) {
  raw_["metadata"]["annotations"][std::string(key)] = std::string(value);
}

std::vector<Condition> Object::conditions() const {
  return conditionsAt(raw_, "status.conditions");
}

// The first condition of that type wins. It is returned as a copy, since the list it comes from is
// a temporary.
std::optional<Condition> Object::condition(std::string_view type) const {
  for (auto& c : conditions()) {
    if (c.type == type) return c;
  }
  return std::nullopt;
}

std::optional<Condition> Object::deprecatedV1Beta1Condition(std::string_view type) const {
  for (auto& c : conditionsAt(raw_, "status.deprecated.v1beta1.conditions")) {
    if (c.type == type) return c;
  }
  return std::nullopt;
}

// The kind held is that of an item: "v1" and "Pod" give "/v1, Kind=PodList".
std::string ObjectList::typeString() const {
  return fmt::format("{}, Kind={}List", groupVersionText(apiVersion_), kind_);
}

// The list is taken by value so its items can be moved out. An answer that is not an object, or
// has no items array, leaves empty items to assign.
void ObjectList::assignList(Json list) {
  meta_ = list.is_object() && list.contains("metadata") ? list["metadata"] : Json::object();
  std::vector<Json> items;
  if (list.is_object()) {
    auto it = list.find("items");
    if (it != list.end() && it->is_array()) {
      items.reserve(it->size());
      for (auto& item : *it) {
        // The server leaves apiVersion and kind out of list items.
        if (item.is_object()) {
          if (!item.contains("apiVersion")) item["apiVersion"] = apiVersion_;
          if (!item.contains("kind")) item["kind"] = kind_;
        }
        items.push_back(std::move(item));
      }
    }
  }
  assignItems(std::move(items));
}

// An empty topology object counts as having one.
bool Cluster::hasTopology() const {
  const Json* t = lookup(raw_, "spec.topology");
  return t != nullptr && t->is_object();
}

Json Cluster::topologyMachineDeployments() const {
  const Json* v = lookup(raw_, "spec.topology.workers.machineDeployments");
  return v != nullptr && v->is_array() ? *v : Json::array();
}

// There are three results: an error when the base64 does not decode, an empty optional when the
// key is in neither map, else the value. An entry in data wins, and a broken one fails instead of
// falling back to stringData, whose values are plain text and are returned undecoded.
Result<std::optional<std::string>> Secret::data(std::string_view key) const {
  const Json* d = lookup(raw_, "data");
  if (d != nullptr && d->is_object()) {
    auto it = d->find(key);
    if (it != d->end() && it->is_string()) {
      auto decoded = base64Decode(it->get_ref<const std::string&>());
      if (!decoded) {
        return fail(decoded.error().wrap(fmt::format("secret {} key {}", name(), key)));
      }
      return std::optional<std::string>(std::move(*decoded));
    }
  }
  const Json* sd = lookup(raw_, "stringData");
  if (sd != nullptr && sd->is_object()) {
    auto it = sd->find(key);
    if (it != sd->end() && it->is_string())
      return std::optional<std::string>(it->get<std::string>());
  }
  return std::optional<std::string>();
}

// A value that is not a string reads as "", not as absent.
std::optional<std::string> ConfigMap::data(std::string_view key) const {
  return mapValue(lookup(raw_, "data"), key);
}

// The quantity may be written as text or as a bare number: "4Gi" is returned unchanged and 4096
// becomes "4096".
std::string VirtualMachineClass::hardwareMemory() const {
  const Json* v = lookup(raw_, "spec.hardware.memory");
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return "";
}

}  // namespace brevik::kube
