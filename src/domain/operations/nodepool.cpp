// Node pools: the file record, the topology edits, and the lifecycle operations that read and
// write the Cluster for `node-pool list`, `set` and `delete`.
#include "operations/nodepool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "capacity/vmclass.hpp"
#include "operations/brevikclient.hpp"
#include "operations/topology.hpp"
#include "kube/objects.hpp"
#include "log/log.hpp"
#include "util/duration.hpp"
#include "util/text.hpp"

namespace brevik::operations {
namespace {

// GetMachineDeployments reads the Cluster at this API version. The set and delete operations don't
// use it here, because they reach the Cluster through editCluster.
constexpr std::string_view kClusterApiVersion = "cluster.x-k8s.io/v1beta2";

// ---- decoding the file ----

using kube::field;

// Texts take any scalar, as a YAML reader does for a text field (a: 1 is the text "1").
Result<std::string> asText(const Json& v, std::string_view path) {
  // Strings pass unchanged, while a number becomes the JSON form of its parsed value, so the
  // spelling in the file can be lost: 1.50 comes out as "1.5". Null, lists and maps fall through
  // to the failure, which names the path.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) return v.dump();
  return fail(fmt::format("{}: expected a text", path), ErrorKind::Invalid);
}

// Leaves `out` untouched when the key is not found, so a default set by the caller survives;
// decodeVolume relies on this for its storage size.
Result<void> readText(const Json& obj, std::string_view key, std::string& out,
                      std::string_view prefix = "") {
  if (const Json* v = field(obj, key))
    out = BREVIK_TRY(asText(*v, fmt::format("{}{}", prefix, key)));
  return {};
}

// Reads an integer with a range check for the target type. As with readText, a missing key is a
// success that leaves `out` alone, so a caller that must tell "missing" from 0 has to test the key
// first, as decodeNodePool does for replicas.
template <class Int>
Result<void> readInt(const Json& obj, std::string_view key, Int& out,
                     std::string_view prefix = "") {
  const Json* v = field(obj, key);
  if (!v) return {};
  const std::string path = fmt::format("{}{}", prefix, key);
  // A number with a fraction part is refused even when it is whole, so 2.0 fails where 2 passes.
  if (!v->is_number_integer()) return fail(path + ": expected an integer", ErrorKind::Invalid);
  // The JSON value keeps unsigned numbers apart from signed ones. Comparing them as uint64_t first
  // avoids a wrap for values above the int64_t maximum. For the int32_t replicas, 3000000000 is
  // over 2147483647 and fails as out of range instead of turning negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return fail(path + ": out of range", ErrorKind::Invalid);
    }
    out = static_cast<Int>(u);
    return {};
  }
  // Negative numbers arrive here. One that fits the target type is accepted, since this check is
  // about range and not meaning.
  const auto i = v->get<int64_t>();
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
    return fail(path + ": out of range", ErrorKind::Invalid);
  }
  out = static_cast<Int>(i);
  return {};
}

// Has three outcomes: a failure when the value is not a map, a null pointer when the key is not
// found, and otherwise a pointer to the value. Callers test the pointer after BREVIK_TRY, and it
// points into the document, which must outlive it.
Result<const Json*> readObject(const Json& obj, std::string_view key,
                               std::string_view prefix = "") {
  const Json* v = field(obj, key);
  if (v && !v->is_object()) {
    return fail(fmt::format("{}{}: expected a map", prefix, key), ErrorKind::Invalid);
  }
  return v;
}

// The list counterpart of readObject, with the same three outcomes. An empty list gives a non-null
// pointer, which is how callers tell "given but empty" from "not given".
Result<const Json*> readList(const Json& obj, std::string_view key, std::string_view prefix = "") {
  const Json* v = field(obj, key);
  if (v && !v->is_array()) {
    return fail(fmt::format("{}{}: expected a list", prefix, key), ErrorKind::Invalid);
  }
  return v;
}

// One bad element fails the whole list, and the message carries its position, such as
// "aldera.nameservers[1]: expected a text". A null element counts as bad.
Result<std::vector<std::string>> textList(const Json& list, std::string_view path) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    out.push_back(BREVIK_TRY(asText(list[i], fmt::format("{}[{}]", path, i))));
  }
  return out;
}

// Keys that are missing leave the defaults of AlderaSettings in place, and keys not read here are
// ignored. The first value of the wrong kind ends the decoding with its full path.
Result<AlderaSettings> decodeAldera(const Json& a) {
  constexpr std::string_view p = "aldera.";
  AlderaSettings s;
  BREVIK_CHECK(readText(a, "cloneMode", s.CloneMode, p));
  BREVIK_CHECK(readText(a, "datacenter", s.Datacenter, p));
  BREVIK_CHECK(readText(a, "datastore", s.Datastore, p));
  BREVIK_CHECK(readText(a, "storagePolicyName", s.StoragePolicyName, p));
  BREVIK_CHECK(readText(a, "folder", s.Folder, p));
  BREVIK_CHECK(readText(a, "network", s.Network, p));
  if (const Json* ns = BREVIK_TRY(readList(a, "nameservers", p))) {
    s.Nameservers = BREVIK_TRY(textList(*ns, "aldera.nameservers"));
  }
  BREVIK_CHECK(readText(a, "brevikIPFamily", s.BrevikIPFamily, p));
  BREVIK_CHECK(readText(a, "resourcePool", s.ResourcePool, p));
  BREVIK_CHECK(readText(a, "tovIP", s.TovIP, p));
  BREVIK_CHECK(readText(a, "template", s.Template, p));
  BREVIK_CHECK(readInt(a, "memoryMiB", s.MemoryMiB, p));
  BREVIK_CHECK(readInt(a, "diskGiB", s.DiskGiB, p));
  BREVIK_CHECK(readInt(a, "numCPUs", s.NumCPUs, p));
  BREVIK_CHECK(readInt(a, "numCoresPerSocket", s.NumCoresPerSocket, p));
  return s;
}

// Both parts of the result are optional, and the difference between unset and empty matters later:
// setAlderaOptions leaves the policies alone when the list is missing but removes them when the
// file gives an empty list.
Result<NodePoolAlderaOptions> decodeAlderaOptions(const Json& o) {
  NodePoolAlderaOptions out;
  if (const Json* policies = BREVIK_TRY(readList(o, "infrastructurePolicies", "alderaOptions."))) {
    Json list = Json::array();
    for (size_t i = 0; i < policies->size(); ++i) {
      const std::string path = fmt::format("alderaOptions.infrastructurePolicies[{}]", i);
      const Json& item = (*policies)[i];
      if (!item.is_object()) return fail(path + ": expected a map", ErrorKind::Invalid);
      std::string kind, name;
      BREVIK_CHECK(readText(item, "kind", kind, path + "."));
      BREVIK_CHECK(readText(item, "name", name, path + "."));
      // The entry is rebuilt from two fields, so other keys in the file do not reach the cluster,
      // and a missing kind or name becomes an empty text.
      list.push_back(Json{{"kind", kind}, {"name", name}});
    }
    out.InfrastructurePolicies = std::move(list);
  }
  if (const Json* pv = BREVIK_TRY(readObject(o, "persistentVolumes", "alderaOptions."))) {
    constexpr std::string_view p = "alderaOptions.persistentVolumes.";
    // Only keys present in the file are added. The result later replaces the pool's whole
    // persistentVolumes value, so a key left out here is also absent from what gets written.
    Json value = Json::object();
    for (std::string_view key :
         {"availableStorageClasses", "availableVolumeSnapshotClasses",
          "availableVolumeAttributesClasses", "customizableStorageClassLabels",
          "customizableStorageClassAnnotations"}) {
      if (const Json* list = BREVIK_TRY(readList(*pv, key, p))) {
        value[std::string(key)] = BREVIK_TRY(textList(*list, fmt::format("{}{}", p, key)));
      }
    }
    for (std::string_view key : {"defaultStorageClass", "defaultVolumeSnapshotClass"}) {
      if (const Json* v = field(*pv, key)) {
        value[std::string(key)] = BREVIK_TRY(asText(*v, fmt::format("{}{}", p, key)));
      }
    }
    out.PersistentVolumes = std::move(value);
  }
  return out;
}

// The file spells the time key "timeadded" in lower case, whereas setTaints writes it as
// "timeAdded". Key and effect are not checked here, and a missing one stays an empty text.
Result<NodePoolTaint> decodeTaint(const Json& t, const std::string& path) {
  if (!t.is_object()) return fail(path + ": expected a map", ErrorKind::Invalid);
  NodePoolTaint taint;
  const std::string p = path + ".";
  BREVIK_CHECK(readText(t, "key", taint.Key, p));
  BREVIK_CHECK(readText(t, "value", taint.Value, p));
  BREVIK_CHECK(readText(t, "effect", taint.Effect, p));
  if (const Json* v = field(t, "timeadded"))
    taint.TimeAdded = BREVIK_TRY(asText(*v, p + "timeadded"));
  return taint;
}

Result<NodePoolVolume> decodeVolume(const Json& v, const std::string& path) {
  if (!v.is_object()) return fail(path + ": expected a map", ErrorKind::Invalid);
  NodePoolVolume volume;
  const std::string p = path + ".";
  BREVIK_CHECK(readText(v, "name", volume.Name, p));
  BREVIK_CHECK(readText(v, "mountpath", volume.MountPath, p));
  BREVIK_CHECK(readText(v, "storageclass", volume.StorageClass, p));
  // Set before the optional capacity is read, so a volume without capacity, or with a capacity
  // that lacks storage, ends up with "0".
  volume.Storage = "0";
  if (const Json* capacity = BREVIK_TRY(readObject(v, "capacity", p))) {
    BREVIK_CHECK(readText(*capacity, "storage", volume.Storage, p + "capacity."));
  }
  return volume;
}

// ---- topology ----

Json* overrides(Json& md) {
  // Looks up with find and not with operator[], which would insert the key. Merely reading a
  // variable therefore does not leave an empty variables section in the deployment.
  auto vars = md.find("variables");
  if (vars == md.end() || !vars->is_object()) return nullptr;
  auto it = vars->find("overrides");
  return it != vars->end() && it->is_array() ? &*it : nullptr;
}

// The creating counterpart of overrides(): missing levels are added, and a level of the wrong type
// is replaced by an empty one. The returned reference points into the deployment.
Json& ensureOverrides(Json& md) {
  Json& vars = md["variables"];
  if (!vars.is_object()) vars = Json::object();
  Json& list = vars["overrides"];
  if (!list.is_array()) list = Json::array();
  return list;
}

// A missing entry, an entry without a value and an explicit null all give null, so callers cannot
// tell these cases apart.
Json valueOf(const Json* entry) {
  if (!entry) return Json();
  auto it = entry->find("value");
  return it != entry->end() ? *it : Json();
}

// The deployment's override, else the cluster's variable, else null.
Json readDeploymentVariable(Json& cluster, Json& md, std::string_view name) {
  // An override wins by being present, not by having a value: an override whose value is null
  // hides the cluster's variable.
  if (Json* o = topology::named(overrides(md), name)) return valueOf(o);
  if (Json* c = topology::named(topology::variables(cluster), name)) return valueOf(c);
  return Json();
}

// The deployment's override of the name, copying the cluster's variable into the overrides when
// the deployment has none; nullptr when neither exists.
Json* overrideOrClusterCopy(Json& cluster, Json& md, std::string_view name) {
  // An override found here may also have come along with a copied base deployment, in which case
  // the new pool edits its own copy of it.
  if (Json* o = topology::named(overrides(md), name)) return o;
  Json* c = topology::named(topology::variables(cluster), name);
  if (!c) return nullptr;
  // The whole entry is copied, not just its value, so any further fields stay with it. Editing the
  // copy leaves the cluster's variable, and with it the pools that inherit it, unchanged.
  Json copy = *c;
  Json& list = ensureOverrides(md);
  list.push_back(std::move(copy));
  // The pointer is valid only until the list grows again, because another push_back may move the
  // entries. Callers use it before adding the next override.
  return &list.back();
}

// Sets a new pool's override to the value, replacing whatever the pool inherited.
void setOverrideValue(Json& cluster, Json& md, std::string_view name, Json value) {
  // Unlike setDeploymentVariable, this does not compare with the cluster's value, so the override
  // is written even when both are equal.
  if (Json* entry = overrideOrClusterCopy(cluster, md, name)) {
    (*entry)["value"] = std::move(value);
    return;
  }
  ensureOverrides(md).push_back(Json{{"name", std::string(name)}, {"value", std::move(value)}});
}

// The object value of the `worker` or `tovald` override of a new pool, for editing.
Result<Json*> objectOverride(Json& cluster, Json& md, std::string_view name,
                             std::string_view setting) {
  // A second call for the same name finds the copy made by the first, so edits add up:
  // nodeMachineType and the machine sizes both end up in one `worker` override.
  Json* entry = overrideOrClusterCopy(cluster, md, name);
  if (!entry) {
    // Nothing to merge the setting into: refuse rather than create the pool without it.
    return fail(fmt::format("unable to apply {}: neither the node pool nor the cluster has a "
                            "variable named {}",
                            setting, name),
                ErrorKind::Invalid);
  }
  Json& value = (*entry)["value"];
  // An entry without a value also fails here, since operator[] has just added it as null.
  if (!value.is_object()) return fail(fmt::format("unable to unmarshal {}", name));
  return &value;
}

// Null means that there are no labels yet and gives an empty list. Otherwise the value must be a
// list of maps with text values, and one deviating item fails the whole read, so setLabels does
// not rewrite data it cannot represent.
Result<std::vector<std::map<std::string, std::string>>> labelList(const Json& value) {
  std::vector<std::map<std::string, std::string>> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return fail("unmarshalling from JSON into value");
  for (const auto& item : value) {
    if (!item.is_object()) return fail("unmarshalling from JSON into value");
    std::map<std::string, std::string> m;
    for (auto it = item.begin(); it != item.end(); ++it) {
      if (!it.value().is_string()) return fail("unmarshalling from JSON into value");
      m[it.key()] = it.value().get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Appends to the labels in effect for the pool, which are its own override or else the cluster's.
// The cluster's entries must be carried along because an override replaces the inherited value as
// a whole. With env=dev inherited and team=a given, the pool's list holds two entries, env first.
Result<void> setLabels(Json& cluster, Json& md,
                       const std::vector<std::pair<std::string, std::string>>& labels) {
  constexpr std::string_view name = "nodePoolLabels";
  auto current = labelList(readDeploymentVariable(cluster, md, name));
  if (!current) {
    return fail(Error::withCause(
        fmt::format("unable to find or marshal variable with name {}", name), current.error()));
  }
  Json value = Json::array();
  for (const auto& m : *current) {
    Json item = Json::object();
    for (const auto& [k, v] : m) item[k] = v;  // sorted keys, as a map encodes
    value.push_back(std::move(item));
  }
  for (const auto& [k, v] : labels) value.push_back(Json{{"key", k}, {"value", v}});
  auto set = setDeploymentVariable(cluster, md, name, value);
  if (!set) {
    return fail(
        Error::withCause(fmt::format("unable to set variable with name {}", name), set.error()));
  }
  return {};
}

// Replaces the whole list, in contrast to setLabels. An empty list given by the user therefore
// clears the pool's taints, and it is stored as an override unless the cluster's own value is also
// an empty list.
Result<void> setTaints(Json& cluster, Json& md, const std::vector<NodePoolTaint>& taints) {
  constexpr std::string_view name = "nodePoolTaints";
  Json value = Json::array();
  for (const auto& t : taints) {
    Json item = {{"key", t.Key}};
    // The value and the time are left out when not given, while key and effect are written in
    // every case.
    if (!t.Value.empty()) item["value"] = t.Value;
    item["effect"] = t.Effect;
    if (t.TimeAdded) item["timeAdded"] = *t.TimeAdded;
    value.push_back(std::move(item));
  }
  auto set = setDeploymentVariable(cluster, md, name, value);
  if (!set) {
    return fail(
        Error::withCause(fmt::format("unable to set variable with name {}", name), set.error()));
  }
  return {};
}

// Starts from the options in effect for the pool and changes only the parts that were given, so
// other keys of the variable are kept. If the result equals the cluster's value,
// setDeploymentVariable removes the override instead of storing it.
Result<void> setAlderaOptions(Json& cluster, Json& md, const NodePoolAlderaOptions& options) {
  Json value = readDeploymentVariable(cluster, md, "alderaOptions");
  if (value.is_null()) value = Json::object();
  if (!value.is_object()) {
    return fail(
        Error("unmarshalling from JSON into value").wrap("unable to get alderaOptions variable"));
  }
  if (options.InfrastructurePolicies) {
    // An empty list is the way to remove the policies: the key is erased rather than written as an
    // empty list.
    if (options.InfrastructurePolicies->empty()) {
      value.erase("infrastructurePolicies");
    } else {
      value["infrastructurePolicies"] = *options.InfrastructurePolicies;
    }
  }
  // Replaced as a whole, not merged key by key: storage classes set earlier are gone unless the
  // file repeats them.
  if (options.PersistentVolumes) value["persistentVolumes"] = *options.PersistentVolumes;
  BREVIK_CHECK_WRAP(setDeploymentVariable(cluster, md, "alderaOptions", value),
                    "unable to set alderaOptions variable");
  return {};
}

// The settings only a new pool takes.
Result<void> applyNewPoolSettings(Json& cluster, Json& md, const NodePool& pool) {
  // Which key takes the machine type depends on the inherited `worker` value: instanceType when it
  // has one, else vmSize. Only an existing key is changed.
  if (!pool.NodeMachineType.empty()) {
    Json* worker = BREVIK_TRY(objectOverride(cluster, md, "worker", "nodeMachineType"));
    if (worker->contains("instanceType")) {
      (*worker)["instanceType"] = pool.NodeMachineType;
    } else if (worker->contains("vmSize")) {
      (*worker)["vmSize"] = pool.NodeMachineType;
    }
  }
  if (!pool.VMClass.empty()) setOverrideValue(cluster, md, "vmClass", pool.VMClass);
  if (!pool.StorageClass.empty()) setOverrideValue(cluster, md, "storageClass", pool.StorageClass);
  // The given list replaces the inherited volumes, and an empty list is written as such. Without a
  // list, the pool keeps what it inherited.
  if (pool.Volumes) {
    Json volumes = Json::array();
    for (const auto& v : *pool.Volumes) {
      volumes.push_back(Json{
          {"mountPath", v.MountPath}, {"name", v.Name}, {"capacity", {{"storage", v.Storage}}}});
    }
    setOverrideValue(cluster, md, "nodePoolVolumes", std::move(volumes));
  }
  // The zone is a field of the deployment itself and not a variable. When it is not given, a pool
  // copied from a base deployment keeps the zone of that base.
  if (!pool.AZ.empty()) md["failureDomain"] = pool.AZ;

  const AlderaSettings& a = pool.Aldera;
  // Tested before objectOverride is called, because that call copies the cluster's `worker` into
  // the pool and fails when there is none. A pool without these settings thus goes on inheriting.
  // Numbers that are zero or below count as not given.
  if (a.NumCPUs > 0 || a.NumCoresPerSocket > 0 || a.DiskGiB > 0 || a.MemoryMiB > 0 ||
      !a.Nameservers.empty()) {
    Json* worker = BREVIK_TRY(objectOverride(cluster, md, "worker", "the aldera machine settings"));
    // Only maps that the `worker` value already has are edited; `machine` and `network` are not
    // created here.
    auto machine = worker->find("machine");
    if (machine != worker->end() && machine->is_object()) {
      if (a.NumCPUs > 0) (*machine)["numCPUs"] = a.NumCPUs;
      if (a.NumCoresPerSocket > 0) (*machine)["numCoresPerSocket"] = a.NumCoresPerSocket;
      if (a.DiskGiB > 0) (*machine)["diskGiB"] = a.DiskGiB;
      if (a.MemoryMiB > 0) (*machine)["memoryMiB"] = a.MemoryMiB;
    }
    auto network = worker->find("network");
    if (network != worker->end() && network->is_object() && !a.Nameservers.empty()) {
      (*network)["nameservers"] = a.Nameservers;
    }
  }

  // Pairs each key of the `tovald` value with the setting that feeds it. The names agree except
  // for the last, where tovIP is stored as "server". The pointers refer to the caller's pool and
  // are used only within this call.
  const std::pair<std::string_view, const std::string*> placement[] = {
      {"cloneMode", &a.CloneMode},
      {"datacenter", &a.Datacenter},
      {"datastore", &a.Datastore},
      {"folder", &a.Folder},
      {"network", &a.Network},
      {"resourcePool", &a.ResourcePool},
      {"storagePolicyName", &a.StoragePolicyName},
      {"server", &a.TovIP},
  };
  // The `tovald` override is made only when at least one setting is given. With just a datastore
  // given, the pool gets a copy of the inherited value in which only the datastore differs.
  if (std::any_of(std::begin(placement), std::end(placement),
                  [](const auto& p) { return !p.second->empty(); })) {
    Json* tovald =
        BREVIK_TRY(objectOverride(cluster, md, "tovald", "the aldera placement settings"));
    for (const auto& [key, value] : placement) {
      if (!value->empty()) (*tovald)[std::string(key)] = *value;
    }
  }
  return {};
}

// Drops a variable-override list that ended up empty, so the written deployment carries no
// empty variables section.
void dropEmptyOverrides(Json& md) {
  // The inner list goes first, so that the outer map can then be found empty: {"variables":
  // {"overrides": []}} disappears completely, while a variables map with other keys stays.
  auto vars = md.find("variables");
  if (vars == md.end() || !vars->is_object()) return;
  auto list = vars->find("overrides");
  if (list != vars->end() && list->is_array() && list->empty()) vars->erase(list);
  if (vars->empty()) md.erase(vars);
}

}  // namespace

// ---- pure parts ----

Result<NodePool> decodeNodePool(const Json& doc) {
  NodePool pool;
  // An empty YAML document is read as null and gives a pool without settings. The name is not
  // required at this point.
  if (doc.is_null()) return pool;
  if (!doc.is_object()) return fail("expected a map of node pool settings", ErrorKind::Invalid);
  BREVIK_CHECK(readText(doc, "name", pool.Name));
  // The key is tested first because readInt does not report a missing one. This keeps "replicas:
  // 0", which scales the pool to zero, apart from no replicas at all, which leaves the count as it
  // is.
  if (field(doc, "replicas")) {
    int32_t replicas = 0;
    BREVIK_CHECK(readInt(doc, "replicas", replicas));
    pool.Replicas = replicas;
  }
  BREVIK_CHECK(readText(doc, "az", pool.AZ));
  BREVIK_CHECK(readText(doc, "nodeMachineType", pool.NodeMachineType));
  BREVIK_CHECK(readText(doc, "workerClass", pool.WorkerClass));
  if (const Json* labels = BREVIK_TRY(readObject(doc, "labels"))) {
    // Set before the loop, so that an empty map counts as given. Taints and volumes below do the
    // same with their lists.
    pool.Labels.emplace();
    for (auto it = labels->begin(); it != labels->end(); ++it) {
      std::string value;
      // A label written as "key:" has a null value in YAML. It is taken as an empty text, where
      // asText would refuse it.
      if (!it.value().is_null()) value = BREVIK_TRY(asText(it.value(), "labels." + it.key()));
      pool.Labels->emplace_back(it.key(), std::move(value));
    }
  }
  if (const Json* aldera = BREVIK_TRY(readObject(doc, "aldera"))) {
    pool.Aldera = BREVIK_TRY(decodeAldera(*aldera));
  }
  if (const Json* options = BREVIK_TRY(readObject(doc, "alderaOptions"))) {
    pool.AlderaOptions = BREVIK_TRY(decodeAlderaOptions(*options));
  }
  if (const Json* taints = BREVIK_TRY(readList(doc, "taints"))) {
    pool.Taints.emplace();
    for (size_t i = 0; i < taints->size(); ++i) {
      pool.Taints->push_back(BREVIK_TRY(decodeTaint((*taints)[i], fmt::format("taints[{}]", i))));
    }
  }
  BREVIK_CHECK(readText(doc, "vmClass", pool.VMClass));
  BREVIK_CHECK(readText(doc, "storageClass", pool.StorageClass));
  BREVIK_CHECK(readText(doc, "krResolver", pool.KrResolver));
  if (const Json* volumes = BREVIK_TRY(readList(doc, "volumes"))) {
    pool.Volumes.emplace();
    for (size_t i = 0; i < volumes->size(); ++i) {
      pool.Volumes->push_back(
          BREVIK_TRY(decodeVolume((*volumes)[i], fmt::format("volumes[{}]", i))));
    }
  }
  // Accepted but not used; still checked, so that a typo does not pass unnoticed.
  BREVIK_CHECK(readObject(doc, "varo"));
  if (const Json* timeout = field(doc, "nodeDrainTimeout")) {
    auto text = BREVIK_TRY(asText(*timeout, "nodeDrainTimeout"));
    if (!parseDuration(text)) {
      return fail(fmt::format("nodeDrainTimeout: invalid duration {}", text::quote(text)),
                  ErrorKind::Invalid);
    }
  }
  BREVIK_CHECK(readText(doc, "baseMachineDeployment", pool.BaseMachineDeployment));
  return pool;
}

// Joins the listed MachineDeployment objects to the topology by their deployment-name label.
// Objects without the label, or whose topology entry is gone, are left out. The results follow the
// order of the list, and a topology without deployments gives an empty result.
std::vector<Json> topologyNodePools(const Json& cluster, const std::vector<Json>& listed) {
  std::vector<Json> out;
  const Json* mds = topology::machineDeployments(cluster);
  if (!mds) return out;
  for (const auto& object : listed) {
    auto label = kube::Object(object).label(kTopologyDeploymentLabel);
    if (!label) continue;
    for (const auto& md : *mds) {
      if (!md.is_object() || topology::nameOf(md) != *label) continue;
      // The rename is done on a copy. It replaces the object's own name by the topology name,
      // which is the one that set and delete accept and that GetMachineDeployments compares with.
      Json renamed = object;
      renamed["metadata"]["name"] = *label;
      out.push_back(std::move(renamed));
    }
  }
  return out;
}

// Stores a value for one pool and keeps overrides minimal: a value equal to the cluster's removes
// the pool's override, and any other value sets it. With a cluster value of [], setting [] drops
// the override and setting one taint writes it.
Result<void> setDeploymentVariable(Json& cluster, Json& md, std::string_view name,
                                   const Json& value) {
  std::string encoded;
  // Encoding can throw, for instance on text that is not valid UTF-8. Doing it before the first
  // change means that such a failure leaves the cluster as it was.
  try {
    encoded = value.dump();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).wrap("marshaling value to JSON"));
  }
  Json* clusterVar = topology::named(topology::variables(cluster), name);
  // Only these two variables are added cluster-wide when missing. For alderaOptions the new value
  // is {}, so a pool that sets {} then simply inherits it, while a pool with real options gets an
  // override.
  if (!clusterVar && (name == "alderaOptions" || name == "nodePoolLabels")) {
    // The cluster-wide variable starts out with the empty value its schema allows.
    Json& list = topology::objectAt(topology::objectAt(cluster, "spec"), "topology")["variables"];
    if (!list.is_array()) list = Json::array();
    list.push_back(Json{{"name", std::string(name)},
                        {"value", name == "alderaOptions" ? Json::object() : Json::array()}});
    clusterVar = &list.back();
  }
  // A variable without a value is refused by the API server ("value: Required value"), so none
  // is written: without a cluster-wide value the node pool carries its own.
  const bool inherits = clusterVar ? valueOf(clusterVar).dump() == encoded : value.is_null();
  // Looked up without creating it, so a pool that inherits does not gain an empty section. The
  // pointer may be null from here on.
  Json* list = overrides(md);
  if (inherits) {
    if (list) {
      // Removes each entry of that name. The list can end up empty, which setNodePoolInTopology
      // tidies through dropEmptyOverrides before it returns.
      list->erase(std::remove_if(list->begin(), list->end(),
                                 [&](const Json& v) { return topology::nameOf(v) == name; }),
                  list->end());
    }
    return {};
  }
  if (Json* existing = topology::named(list, name)) {
    (*existing)["value"] = value;
  } else {
    ensureOverrides(md).push_back(Json{{"name", std::string(name)}, {"value", value}});
  }
  return {};
}

// Updates the pool of that name or appends a new one, editing the Cluster in place. A failure
// after the append leaves the document half changed, so a caller must not write it when this
// returns an error.
Result<void> setNodePoolInTopology(Json& cluster, const NodePool& pool) {
  if (topology::isSingleNode(cluster)) return fail("Operation not supported for single node clusters");
  Json* mds = topology::machineDeployments(cluster);
  // A first pool cannot be added this way: the topology must already hold at least one deployment.
  if (!mds || mds->empty()) {
    return fail(
        "cluster topology workers are not set. please repair your cluster before trying again");
  }
  const auto found = topology::indexOf(mds, pool.Name);
  const bool update = found.has_value();
  // For a new pool this is the list size before the append, which is the position the pool will
  // get: with two pools, index 2.
  const size_t index = found.value_or(mds->size());
  if (!update) {
    Json created;
    if (!pool.BaseMachineDeployment.empty()) {
      const Json* base = topology::named(mds, pool.BaseMachineDeployment);
      if (!base) return fail("can not find the base machine deployment");
      // Copied before the append, which may move the elements and leave `base` dangling. The copy
      // brings the base's replicas, class, overrides and zone, and the settings below replace only
      // what was given.
      created = *base;
    } else {
      if (pool.WorkerClass.empty() || pool.KrResolver.empty()) {
        return fail(
            "workerClass and varoResolver are required for new node pools without a "
            "baseMachineDeployment");
      }
      created = Json::object();
      created["metadata"]["annotations"] = Json::object();
      // The default of one replica applies only without a base deployment; with one, its count
      // carries over.
      if (!pool.Replicas) created["replicas"] = 1;
    }
    mds->push_back(std::move(created));
  }
  // Taken only after the append, since growing the list can invalidate earlier references into it.
  Json& md = (*mds)[index];

  // Needed for a pool copied from a base, which still has the base's name at this point.
  md["name"] = pool.Name;
  if (pool.Replicas) md["replicas"] = *pool.Replicas;
  if (!pool.WorkerClass.empty()) md["class"] = pool.WorkerClass;
  if (!pool.KrResolver.empty()) {
    Json& metadata = md["metadata"];
    if (!metadata.is_object()) metadata = Json::object();
    Json& annotations = metadata["annotations"];
    if (!annotations.is_object()) annotations = Json::object();
    annotations[std::string(capacity::kResolveOSImageAnnotation)] = pool.KrResolver;
  }

  // Labels, taints and alderaOptions apply to new and existing pools alike.
  if (pool.Labels) BREVIK_CHECK(setLabels(cluster, md, *pool.Labels));
  if (pool.Taints) BREVIK_CHECK(setTaints(cluster, md, *pool.Taints));
  if (pool.AlderaOptions) BREVIK_CHECK(setAlderaOptions(cluster, md, *pool.AlderaOptions));
  // On an update, the machine type, VM class, storage class, volumes, zone and aldera settings of
  // the file are ignored, because only a new pool takes them.
  if (!update) BREVIK_CHECK(applyNewPoolSettings(cluster, md, pool));
  // The API server refuses an empty list of overrides, and an empty map of variables.
  dropEmptyOverrides(md);
  return {};
}

// Collects the deployments to keep in a separate list and swaps it in at the end, so each failure
// leaves the Cluster unchanged.
Result<void> deleteNodePoolFromTopology(Json& cluster, std::string_view name) {
  if (topology::isSingleNode(cluster)) return fail("Operation not supported for single node clusters");
  Json* mds = topology::machineDeployments(cluster);
  Json kept = Json::array();
  size_t before = 0;
  if (mds) {
    before = mds->size();
    for (const auto& md : *mds) {
      if (!(md.is_object() && topology::nameOf(md) == name)) kept.push_back(md);
    }
  }
  // Checked before the comparison of sizes. With np-1 as the only pool, deleting np-1 is refused
  // as the last one, while deleting np-2 keeps one of one and reports that it was not found. A
  // missing deployment list also ends here, so the pointer is not null when it is written through
  // below.
  if (kept.empty()) return fail("unable to delete last node pool");
  if (kept.size() == before) {
    return fail(fmt::format("could not find node pool {} to delete", name), ErrorKind::NotFound);
  }
  *mds = std::move(kept);
  return {};
}

// ---- lifecycle operations ----

namespace {

// A fresh access client on the Supervisor.
Result<std::shared_ptr<access::Client>> nodePoolAccess(const BrevikClient& lc) {
  return BREVIK_TRY_WRAP(lc.getClusterClient(), "Unable to create clusterclient");
}

// Keeps a failed query apart from a definite "no": the first carries the cause, the second is an
// Invalid error. The node pool operations call it before they touch the topology.
Result<void> requireClusterClass(access::Client& access, const std::string& name,
                                 const std::string& ns) {
  auto classy = BREVIK_TRY_WRAP(access.IsClusterClassBased(name, ns),
                                "unable to determine if cluster is clusterclass based");
  if (!classy) return fail("unsupported cluster type", ErrorKind::Invalid);
  return {};
}

}  // namespace

Result<std::vector<Json>> BrevikClient::GetMachineDeployments(
    const GetMachineDeploymentOptions& options) const {
  std::string ns = options.Namespace;
  auto access = BREVIK_TRY(nodePoolAccess(*this));
  BREVIK_CHECK_WRAP(access->SetNamespace(ns), "Unable to set namespace");
  // Asked first so that a missing cluster is reported as NotFound, ahead of the check for its
  // type.
  auto exists = BREVIK_TRY_WRAP(access->IsClusterExist(options.ClusterName, ns),
                                "unable to determine if cluster exists");
  if (!exists) return fail("cluster doesn't exist", ErrorKind::NotFound);
  BREVIK_CHECK(requireClusterClass(*access, options.ClusterName, ns));
  auto cluster =
      BREVIK_TRY_WRAP(access->get(kClusterApiVersion, "Cluster", ns, options.ClusterName),
                      "Unable to retrieve cluster resources");
  if (topology::isSingleNode(cluster)) return fail("Operation not supported for single node clusters");
  auto listed = access->GetMDObjectForCluster(options.ClusterName, ns);
  if (!listed) return fail(Error::withCause("error retrieving node pools", listed.error()));
  auto pools = topologyNodePools(cluster, *listed);
  // Without a name the whole list is returned, and an empty one is not an error; a given name that
  // has no match is.
  if (options.Name.empty()) return pools;
  for (auto& pool : pools) {
    if (kube::Object(pool).name() == options.Name) return std::vector<Json>{std::move(pool)};
  }
  return fail(fmt::format("node pool named {} not found", options.Name), ErrorKind::NotFound);
}

// The edit is passed to editCluster as a function, which keeps setNodePoolInTopology free of API
// calls. This operation does not run the capacity check itself; that is
// ValidateClusterResourcesForNodePool.
Result<void> BrevikClient::SetMachineDeployment(const SetMachineDeploymentOptions& options) const {
  std::string ns = options.Namespace;
  auto access = BREVIK_TRY(nodePoolAccess(*this));
  BREVIK_CHECK(access->SetNamespace(ns));
  BREVIK_CHECK(requireClusterClass(*access, options.ClusterName, ns));
  return editCluster(*access, options.ClusterName, ns, "Unable to retrieve cluster resource",
                     [&](Json& cluster) { return setNodePoolInTopology(cluster, options.Pool); });
}

// Follows the same path as SetMachineDeployment, with deleteNodePoolFromTopology as the edit and
// an extra message that names the cluster.
Result<void> BrevikClient::DeleteMachineDeployment(
    const DeleteMachineDeploymentOptions& options) const {
  std::string ns = options.Namespace;
  auto access = BREVIK_TRY(nodePoolAccess(*this));
  BREVIK_CHECK(access->SetNamespace(ns));
  BREVIK_CHECK(requireClusterClass(*access, options.ClusterName, ns));
  return editCluster(
      *access, options.ClusterName, ns, "Unable to retrieve cluster resource",
      [&](Json& cluster) { return deleteNodePoolFromTopology(cluster, options.Name); },
      fmt::format("unable to delete node pools on cluster {}", options.ClusterName));
}

// Works out the change in demand from the pool's name, replicas, VM class and base deployment
// only. The callback sees the Cluster as const, so this check does not edit the topology.
Result<CapacityWarning> BrevikClient::ValidateClusterResourcesForNodePool(
    const SetMachineDeploymentOptions& options) const {
  return validateClusterChange(
      fmt::format("unable to get cluster client while setting nodepool for cluster {}",
                  options.ClusterName),
      options.ClusterName, options.Namespace, [&](const Json& cluster) {
        return capacity::nodePoolSetDelta(
            cluster, {.name = options.Pool.Name,
                      .replicas = options.Pool.Replicas,
                      .vmClass = options.Pool.VMClass,
                      .baseMachineDeployment = options.Pool.BaseMachineDeployment});
      });
}

// Needs just the pool's name, since what is freed is derived from the Cluster itself.
Result<CapacityWarning> BrevikClient::ValidateClusterResourcesForNodePoolDelete(
    const DeleteMachineDeploymentOptions& options) const {
  return validateClusterChange(
      fmt::format("unable to get cluster client while deleting nodepool for cluster {}",
                  options.ClusterName),
      options.ClusterName, options.Namespace,
      [&](const Json& cluster) { return capacity::nodePoolDeleteDelta(cluster, options.Name); });
}

}  // namespace brevik::operations
