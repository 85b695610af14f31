// The ClusterClass topology of a Cluster, read and edited in place: its worker machine
// deployments, its variables and a deployment's overrides, and one entry of any of these lists
// by name. A Cluster comes from the server, so any part may be absent or of another shape: such
// a part reads as absent, and nothing here throws.
//
//   Json* mds = topology::machineDeployments(cluster);          // null when there are none
//   if (Json* md = topology::named(mds, "np-1")) (*md)["replicas"] = 3;
//   auto i = topology::indexOf(mds, "np-1");                     // its position, for a patch path
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/yamljson.hpp"

namespace brevik::operations::topology {

// spec.topology.workers.machineDeployments, or null when absent or not a list.
Json* machineDeployments(Json& cluster);
const Json* machineDeployments(const Json& cluster);

// spec.topology.variables, or null when absent or not a list.
Json* variables(Json& cluster);

// The field `key` of a topology entry when it is text, else empty. `nameOf` is its "name".
std::string_view textOf(const Json& entry, std::string_view key);
inline std::string_view nameOf(const Json& entry) { return textOf(entry, "name"); }

// The first object of `list` whose "name" is `name`, or null (also when `list` is null or not a
// list). Serves deployments, variables and overrides alike.
Json* named(Json* list, std::string_view name);
const Json* named(const Json* list, std::string_view name);

// The position of that entry in `list`.
std::optional<size_t> indexOf(const Json* list, std::string_view name);

// A single-node cluster: one control-plane replica and no worker deployments.
bool isSingleNode(const Json& cluster);

// The object at `key` of `parent`, made one when absent or not an object (`parent` becomes an
// object too when it is not one).
Json& objectAt(Json& parent, std::string_view key);

}  // namespace brevik::operations::topology
