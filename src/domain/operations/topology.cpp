/*
 * Finds and edits parts of a Cluster's topology inside the caller's JSON, without copying. The
 * list getters return null for a missing or misshapen list, and the lookups by name accept that
 * null, so calls can be chained unchecked. Returned pointers, references and views point into the
 * document and last only until that part of it changes.
 */
#include "operations/topology.hpp"

#include "kube/objects.hpp"

namespace brevik::operations::topology {

// as_const selects the const overload; without it this would call itself forever.
Json* machineDeployments(Json& cluster) {
  return const_cast<Json*>(machineDeployments(std::as_const(cluster)));
}

const Json* machineDeployments(const Json& cluster) {
  const Json* mds = kube::at(cluster, {"spec", "topology", "workers", "machineDeployments"});
  return mds && mds->is_array() ? mds : nullptr;
}

Json* variables(Json& cluster) {
  const Json* vars = kube::at(cluster, {"spec", "topology", "variables"});
  return vars && vars->is_array() ? const_cast<Json*>(vars) : nullptr;
}

std::string_view textOf(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                              : std::string_view();
}

const Json* named(const Json* list, std::string_view name) {
  auto i = indexOf(list, name);
  return i ? &(*list)[*i] : nullptr;
}

Json* named(Json* list, std::string_view name) {
  return const_cast<Json*>(named(static_cast<const Json*>(list), name));
}

// The first match wins when names repeat. An object without a text name reads as having an empty
// one, so an empty search name finds it.
std::optional<size_t> indexOf(const Json* list, std::string_view name) {
  if (!list || !list->is_array()) return std::nullopt;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    if (entry.is_object() && nameOf(entry) == name) return i;
  }
  return std::nullopt;
}

bool isSingleNode(const Json& cluster) {
  const Json* cp = kube::at(cluster, {"spec", "topology", "controlPlane", "replicas"});
  if (!cp || !cp->is_number_integer() || cp->get<int64_t>() != 1) return false;
  const Json* mds = machineDeployments(cluster);
  return !mds || mds->empty();
}

// A value of another type is replaced, and its content is lost.
Json& objectAt(Json& parent, std::string_view key) {
  if (!parent.is_object()) parent = Json::object();
  Json& v = parent[std::string(key)];
  if (!v.is_object()) v = Json::object();
  return v;
}

}  // namespace brevik::operations::topology
