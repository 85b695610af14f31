// Node pools: the file record and topology edits in process, and `node-pool list`, `set` and
// `delete` end to end through the plug-in binary against the simulator.
#include "operations/nodepool.hpp"

#include <gtest/gtest.h>

#include "support/yaml_value.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace {

using brevik::Json;
using brevik::operations::decodeNodePool;
using brevik::operations::NodePool;
using brevik::operations::setNodePoolInTopology;

using brevik::testing::yamlValue;

// A failed decode is recorded as a non-fatal failure and a default NodePool is returned, so the
// calling test runs on and its later checks may fail as a consequence. The first reported message
// is the one to read.
NodePool pool(const std::string& text) {
  auto p = decodeNodePool(yamlValue(text));
  EXPECT_TRUE(p) << p.error().message();
  return p.value_or(NodePool{});
}

// The override value of a deployment, or null.
Json overrideOf(const Json& md, const std::string& name) {
  // A pool that inherits all its values has no variables key, so this is checked before indexing
  // into the const object.
  if (!md.contains("variables")) return Json();
  for (const auto& v : md["variables"]["overrides"]) {
    // The first entry with the name wins. An override whose value is null gives the same result as
    // no override, so a comparison with Json() cannot tell the two apart.
    if (v["name"] == name) return v["value"];
  }
  return Json();
}

// Returns the whole entry, name and value together, unlike overrideOf, which returns the value
// alone. Comparing with Json() therefore means that the cluster has no such entry, while an entry
// with an empty value still shows up.
Json clusterVariable(const Json& cluster, const std::string& name) {
  for (const auto& v : cluster["spec"]["topology"]["variables"]) {
    if (v["name"] == name) return v;
  }
  return Json();
}

// The first document gives each optional part a value, sometimes an empty or zero one, and the
// second gives a name alone. Together they pin down that an optional is set by the presence of its
// key and not by its content.
TEST(NodePoolFile, DecodesEveryPartAndTellsGivenFromAbsent) {
  auto p = pool(R"(
name: np-9
replicas: 0
labels: {b: 2, a: x}
taints: []
alderaOptions: {infrastructurePolicies: []}
aldera: {numCPUs: 4, memoryMiB: 8192, nameservers: [1.1.1.1], tovIP: tov-2}
volumes:
- {name: data, mountpath: /data, capacity: {storage: 10Gi}, storageclass: gold}
- {name: scratch, mountpath: /scratch}
nodeDrainTimeout: 5m
varo: {reference: {name: v1}}
)");
  EXPECT_EQ(p.Name, "np-9");
  ASSERT_TRUE(p.Replicas);
  EXPECT_EQ(*p.Replicas, 0);  // given, even though zero
  ASSERT_TRUE(p.Labels);
  // File order, and a number is read as its text.
  EXPECT_EQ(*p.Labels, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "x"}}));
  // An empty list counts as given: the optional is set and holds zero taints. The name-only
  // document below leaves the same optional unset.
  ASSERT_TRUE(p.Taints);
  EXPECT_TRUE(p.Taints->empty());
  ASSERT_TRUE(p.AlderaOptions);
  // The two options inside alderaOptions are tracked separately: an empty policy list is present,
  // while persistentVolumes, which the text never mentions, stays unset.
  ASSERT_TRUE(p.AlderaOptions->InfrastructurePolicies);
  EXPECT_FALSE(p.AlderaOptions->PersistentVolumes);
  EXPECT_EQ(p.Aldera.NumCPUs, 4);
  EXPECT_EQ(p.Aldera.MemoryMiB, 8192);
  EXPECT_EQ(p.Aldera.TovIP, "tov-2");
  ASSERT_TRUE(p.Volumes);
  EXPECT_EQ((*p.Volumes)[0].Storage, "10Gi");
  // The scratch volume has no capacity key, and its storage reads as the text 0 instead of an
  // empty text.
  EXPECT_EQ((*p.Volumes)[1].Storage, "0");

  // With only a name in the file the optional parts stay unset, which lets an update leave those
  // settings of a pool alone.
  auto empty = pool("name: np-1\n");
  EXPECT_FALSE(empty.Replicas);
  EXPECT_FALSE(empty.Labels);
  EXPECT_FALSE(empty.Taints);
  EXPECT_FALSE(empty.Volumes);
  EXPECT_FALSE(empty.AlderaOptions);
}

// Error texts carry the path to the bad value, with dots between keys and zero-based indexes for
// list items, as in taints[0].key. The replicas value 3000000000 is a proper integer but above
// 2147483647, the largest signed 32-bit number, and gets a message of its own.
TEST(NodePoolFile, WrongTypesNameTheirKey) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"replicas: two", "replicas: expected an integer"},
      {"replicas: 3000000000", "replicas: out of range"},
      {"labels: [a]", "labels: expected a map"},
      {"taints: {key: a}", "taints: expected a list"},
      {"taints: [{key: [a]}]", "taints[0].key: expected a text"},
      {"aldera: {diskGiB: 1.5}", "aldera.diskGiB: expected an integer"},
      {"alderaOptions: {infrastructurePolicies: [x]}",
       "alderaOptions.infrastructurePolicies[0]: expected a map"},
      {"volumes: [{capacity: 3}]", "volumes[0].capacity: expected a map"},
      {"nodeDrainTimeout: soon", "nodeDrainTimeout: invalid duration \"soon\""},
      {"[1, 2]", "expected a map of node pool settings"},
  };
  for (const auto& c : cases) {
    auto p = decodeNodePool(yamlValue(c.yaml));
    // This has to be fatal: the next line reads error(), which is meaningful only when decoding
    // failed.
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_EQ(p.error().message(), c.error) << c.yaml;
  }
}

// A cluster with one pool np-1 that inherits everything, and cluster-level variables.
Json topologyFixture(const std::string& variables) {
  // The argument is pasted straight after the variables key, so it can be a flow list on the same
  // line or a block list that starts with a newline. Block items need at least the four spaces of
  // indentation that the variables key has, or the YAML no longer nests under topology.
  return yamlValue(R"(
metadata: {name: c1, namespace: demo}
spec:
  topology:
    classRef: {name: cc}
    controlPlane: {replicas: 1}
    workers:
      machineDeployments:
      - {class: node-pool, name: np-1, replicas: 1}
    variables: )" + variables);
}

// Follows one new pool through every kind of placement: plain fields of the machine deployment, an
// annotation, overrides that replace a value, and overrides merged into a copy of the cluster's
// value.
TEST(NodePoolTopology, NewPoolTakesItsSettingsFromTheClusterVariables) {
  Json cluster = topologyFixture(R"(
    - {name: vmClass, value: small}
    - name: worker
      value: {vmSize: s, machine: {numCPUs: 2, diskGiB: 20}, network: {nameservers: [a]}}
    - {name: tovald, value: {server: old, datacenter: dc0}}
)");
  auto p = pool(R"(
name: np-2
workerClass: wc
krResolver: os-name=ubuntu
nodeMachineType: large
vmClass: big
storageClass: gold
az: zone-b
taints: [{key: k, effect: NoSchedule, timeadded: "2026-01-01T00:00:00Z"}]
volumes: [{name: data, mountpath: /data, capacity: {storage: 5Gi}}]
aldera: {numCPUs: 8, nameservers: [b, c], tovIP: tov-2, folder: f1}
)");
  // The edit is made in the passed cluster itself, so all later checks read the same object that
  // went in.
  ASSERT_TRUE(setNodePoolInTopology(cluster, p));
  const Json& mds = cluster["spec"]["topology"]["workers"]["machineDeployments"];
  // Fatal, because mds[1] below would not exist if the pool had not been appended.
  ASSERT_EQ(mds.size(), 2u);
  const Json& md = mds[1];
  EXPECT_EQ(md["name"], "np-2");
  EXPECT_EQ(md["class"], "wc");
  EXPECT_EQ(md["replicas"], 1);  // unset on a new pool without a base
  // The file's az ends up as the failure domain and krResolver as the annotation checked next.
  // Neither of them becomes an override.
  EXPECT_EQ(md["failureDomain"], "zone-b");
  EXPECT_EQ(md["metadata"]["annotations"]["run.kestrel.orvane.com/resolve-os-image"],
            "os-name=ubuntu");
  EXPECT_EQ(overrideOf(md, "vmClass"), "big");
  EXPECT_EQ(overrideOf(md, "storageClass"), "gold");  // no cluster variable: created on the pool
  // The merge starts from the cluster's worker value. vmSize goes from s to large and numCPUs from
  // 2 to 8, diskGiB keeps its 20, and the nameserver list is replaced as a whole, so a does not
  // survive next to b and c.
  EXPECT_EQ(overrideOf(md, "worker"),
            yamlValue("{vmSize: large, machine: {numCPUs: 8, diskGiB: 20}, "
                      "network: {nameservers: [b, c]}}"));
  // tovIP is stored as server and replaces old, folder is added, and datacenter keeps dc0 because
  // the file does not mention it.
  EXPECT_EQ(overrideOf(md, "tovald"), yamlValue("{server: tov-2, datacenter: dc0, folder: f1}"));
  // The file's mountpath becomes mountPath, and a volume without a storage class gets no key for
  // it.
  EXPECT_EQ(overrideOf(md, "nodePoolVolumes"),
            yamlValue("[{mountPath: /data, name: data, capacity: {storage: 5Gi}}]"));
  // Comparing the dumped text also fixes the key order and shows that no value key is written for
  // a taint that has none. The file's timeadded comes out as timeAdded.
  EXPECT_EQ(overrideOf(md, "nodePoolTaints").dump(),
            R"([{"key":"k","effect":"NoSchedule","timeAdded":"2026-01-01T00:00:00Z"}])");
  // The taints variable did not exist: it stays out of the cluster's variables (the API server
  // refuses a variable without a value).
  EXPECT_EQ(clusterVariable(cluster, "nodePoolTaints"), Json());
  // The existing pool and the cluster's own values are untouched.
  EXPECT_EQ(mds[0].dump(), R"({"class":"node-pool","name":"np-1","replicas":1})");
  // The pool's merge must work on a copy. If it wrote through to the cluster variable, vmSize
  // would read large here and the other pools would inherit it.
  EXPECT_EQ(clusterVariable(cluster, "worker")["value"]["vmSize"], "s");
}

// Machine and placement settings are merged into an existing value, so without one on the pool or
// the cluster the edit is refused. This differs from storageClass, which can be created on the
// pool from nothing.
TEST(NodePoolTopology, NewPoolSettingsWithNothingToMergeIntoAreRefused) {
  struct Case {
    const char* label;
    const char* file;
    const char* error;
  } cases[] = {
      {"machine type without a worker variable", "nodeMachineType: large",
       "unable to apply nodeMachineType: neither the node pool nor the cluster has a variable "
       "named worker"},
      {"placement without a tovald variable", "aldera: {datastore: ds1}",
       "unable to apply the aldera placement settings: neither the node pool nor the cluster has "
       "a variable named tovald"},
  };
  for (const auto& c : cases) {
    Json cluster = topologyFixture("[{name: vmClass, value: small}]");
    // Each file already has the workerClass and krResolver that a new pool needs, so the refusal
    // can only come from the one setting appended from the case.
    auto r = setNodePoolInTopology(
        cluster, pool(std::string("{name: np-2, workerClass: wc, krResolver: r, ") + c.file + "}"));
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.error) << c.label;
  }
  // A worker value that is not an object.
  Json cluster = topologyFixture("[{name: worker, value: large}]");
  auto r = setNodePoolInTopology(
      cluster, pool("{name: np-2, workerClass: wc, krResolver: r, nodeMachineType: x}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unable to unmarshal worker");
}

TEST(NodePoolTopology, VariableRuleInheritsWhatEqualsTheClusterValue) {
  // Labels: an empty map still rewrites the variable, and a result equal to the cluster's value
  // leaves no override behind.
  Json cluster = topologyFixture("[{name: nodePoolLabels, value: [{key: a, value: '1'}]}]");
  // The pool has no label override, so it starts from the cluster's list with a=1. Adding nothing
  // gives that same list, and an equal result is dropped instead of stored.
  ASSERT_TRUE(setNodePoolInTopology(cluster, pool("{name: np-1, labels: {}}")));
  EXPECT_FALSE(
      cluster["spec"]["topology"]["workers"]["machineDeployments"][0].contains("variables"));

  // alderaOptions missing everywhere: the cluster gets {} and the pool its own value.
  Json fresh = topologyFixture("[]");
  // The options variable is handled differently from taints: a missing one is created on the
  // cluster with an empty object, which counts as a value, so the pool's override has a declared
  // variable to refer to.
  ASSERT_TRUE(setNodePoolInTopology(
      fresh, pool("{name: np-1, alderaOptions: {infrastructurePolicies: [{kind: K, name: n}]}}")));
  EXPECT_EQ(clusterVariable(fresh, "alderaOptions").dump(),
            R"({"name":"alderaOptions","value":{}})");
  EXPECT_EQ(
      overrideOf(fresh["spec"]["topology"]["workers"]["machineDeployments"][0], "alderaOptions")
          .dump(),
      R"({"infrastructurePolicies":[{"kind":"K","name":"n"}]})");

  // A stored value that does not decode.
  Json broken = topologyFixture("[{name: nodePoolLabels, value: oops}]");
  // The stored labels are a text where a list is expected. The edit stops with an error instead of
  // replacing the unreadable value with the pool's own labels.
  auto r = setNodePoolInTopology(broken, pool("{name: np-1, labels: {a: b}}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unable to find or marshal variable with name nodePoolLabels");
  // The same situation for the options: a list is stored where an object is expected, and the
  // message names the variable in other words than the label case does.
  Json brokenOptions = topologyFixture("[{name: alderaOptions, value: [1]}]");
  r = setNodePoolInTopology(brokenOptions,
                            pool("{name: np-1, alderaOptions: {persistentVolumes: {}}}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "unable to get alderaOptions variable: unmarshalling from JSON into value");
}

}  // namespace

// ---- end to end ----
#ifdef SIM_BIN

#include "support/plugin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using clienttest::PluginRun;
using clienttest::PluginSim;
using clienttest::testdata;

// The fixed part of the capacity warning. Tests append the missing amounts, which are the minimum
// of 4 vCPU and 8 GB less the total that was counted.
constexpr const char* kWarning =
    "Warning: For clusters attached to NIMBRA Automation, VMClass replicas may be insufficient. "
    "In aggregate this equates to at least 4 vCPU and 8 GB of RAM allocated to your SELVO "
    "cluster.";

// GoogleTest builds a new fixture object for each test, so every test here starts its own
// simulator from the seed and sees no writes from another. Within one test, the writes of
// successive runs add up.
class NodePoolCli : public ::testing::Test {
 protected:
  NodePoolCli() : sim_({"--namespace", "demo", "--seed", testdata("nodepools.yaml")}) {}

  // The Cluster as the Supervisor holds it.
  Json cluster(const std::string& name) {
    // Reads the object from the simulator and not from the plug-in's output, so a check on it
    // proves what was stored.
    return sim_.object("clusters.cluster.x-k8s.io", "demo", name);
  }
  // The topology's pools, keys sorted.
  Json pools(const std::string& name) {
    // Sorting the keys makes comparisons independent of the order in which the edit wrote them.
    // Expected values have to go through sortedKeys as well before they are compared with this
    // result.
    return brevik::json::sortedKeys(
        cluster(name)["spec"]["topology"]["workers"]["machineDeployments"]);
  }
  // The result points into mds, so the list must outlive it. Callers keep pools() in a local
  // variable first; passing the call directly would leave a dangling pointer once the statement
  // ends.
  static const Json* find(const Json& mds, const std::string& name) {
    for (const auto& md : mds) {
      if (md["name"] == name) return &md;
    }
    return nullptr;
  }

  // The counter gives each call its own file, pool-0.yaml, then pool-1.yaml and so on, so repeated
  // runs in one test never overwrite an earlier input.
  std::string writePoolFile(const std::string& text) {
    fs::path p = sim_.sim().work() / ("pool-" + std::to_string(files_++) + ".yaml");
    simtest::writeFile(p, text);
    return p.string();
  }
  PluginRun set(const std::string& clusterName, const std::string& file,
                std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {"node-pool", "set", clusterName, "-f", writePoolFile(file)};
    words.insert(words.end(), extra.begin(), extra.end());
    return sim_.run(words);
  }
  // The closing quote ends the match right after the name, which keeps out longer names and
  // subresource paths. The count is of requests sent, so a write answered with an error is
  // included.
  size_t clusterWrites(const std::string& name) {
    return sim_.requestsMatching("PUT", "/clusters/" + name + "\"").size();
  }

  PluginSim sim_;
  int files_ = 0;
};

TEST_F(NodePoolCli, ListShowsTopologyPoolsUnderTheirTopologyNames) {
  ASSERT_TRUE(sim_.ready());
  auto json = sim_.run({"node-pool", "list", "multi", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto list = brevik::json::parse(json.out);
  ASSERT_TRUE(list) << json.out;
  // In the order the objects are listed; the one outside the topology is left out.
  std::vector<std::string> names;
  // The names come from the metadata of the MachineDeployment objects and must be np-1 and np-2,
  // the names the topology uses for these pools.
  for (const auto& md : *list) names.push_back(md["metadata"]["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"np-1", "np-2"}));
  EXPECT_EQ((*list)[0]["kind"], "MachineDeployment");

  auto yaml = sim_.run({"node-pool", "list", "multi", "-o", "yaml"});
  ASSERT_EQ(yaml.exitCode, 0) << yaml.err;
  auto docs = brevik::yaml::parse(yaml.out);
  ASSERT_TRUE(docs) << yaml.out;
  EXPECT_EQ((*docs)[1]["metadata"]["name"], "np-2");

  auto table = sim_.run({"node-pool", "list", "multi"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  for (const char* want : {"NAME", "NAMESPACE", "PHASE", "REPLICAS", "READY", "UPDATED"}) {
    EXPECT_NE(table.out.find(want), std::string::npos) << want << "\n" << table.out;
  }
  // Absent counts read 0.
  std::string np2 = table.out.substr(table.out.find("np-2"));
  // Cuts the table down to the np-2 row, from its name to the end of the line. Splitting that on
  // blanks makes the check independent of column widths.
  np2 = np2.substr(0, np2.find('\n'));
  EXPECT_EQ(brevik::text::fields(np2),
            (std::vector<std::string>{"np-2", "demo", "ScalingUp", "1", "0", "0"}));
  EXPECT_EQ(table.out.find("stray"), std::string::npos);
}

// All cases share one simulator, which is sound because none may change anything. For the
// single-node cluster the two commands differ: list refuses the operation, while delete reports
// that the pool cannot be found.
TEST_F(NodePoolCli, RefusalsOfEveryCommand) {
  ASSERT_TRUE(sim_.ready());
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {"list, no cluster", {"node-pool", "list", "nosuch"}, "cluster doesn't exist"},
      {"list, no class", {"node-pool", "list", "legacy"}, "unsupported cluster type"},
      {"list, single node",
       {"node-pool", "list", "single"},
       "Operation not supported for single node clusters"},
      {"list, no MachineDeployment objects",
       {"node-pool", "list", "bare"},
       "error retrieving node pools"},
      {"set, file missing",
       {"node-pool", "set", "multi", "-f", "/nonexistent/pool.yaml"},
       "unable to find file /nonexistent/pool.yaml"},
      {"set, file is a directory",
       {"node-pool", "set", "multi", "-f", "/"},
       "unable to read file /"},
      {"delete, unknown pool",
       {"node-pool", "delete", "multi", "-n", "nope"},
       "could not find node pool nope to delete"},
      {"delete, single node",
       {"node-pool", "delete", "single", "-n", "np-1"},
       "could not find node pool np-1 to delete"},
      {"delete, no class",
       {"node-pool", "delete", "legacy", "-n", "np-1"},
       "unsupported cluster type"},
  };
  for (const auto& c : cases) {
    auto r = sim_.run(c.words);
    EXPECT_FAILS_WITH(r, c.error);
  }
  // Checked once after the whole table, so a write by any of the cases on these clusters would
  // show up here.
  for (const char* name : {"multi", "legacy", "single"}) EXPECT_EQ(clusterWrites(name), 0u);
}

// Covers both refusals that need just the file, such as a missing name or a wrong type, and those
// that need the cluster's state, such as an unknown base or a missing vmClass.
TEST_F(NodePoolCli, SetRefusesBeforeWriting) {
  ASSERT_TRUE(sim_.ready());
  struct Case {
    const char* label;
    std::string cluster;
    std::string file;
    std::vector<std::string> extra;
    // An empty text marks the case where the message ends in the YAML parser's own wording; for it
    // only the exit code and the fixed prefix are checked.
    std::string error;
  } cases[] = {
      {"new pool without workerClass and krResolver",
       "multi",
       "{name: np-3, workerClass: node-pool}",
       {},
       "workerClass and varoResolver are required for new node pools without a "
       "baseMachineDeployment"},
      {"the file's baseMachineDeployment has no say",
       "multi",
       "{name: np-3, baseMachineDeployment: np-1}",
       {},
       "workerClass and varoResolver are required for new node pools without a "
       "baseMachineDeployment"},
      {"unknown base",
       "multi",
       "{name: np-3}",
       {"--base-machine-deployment", "np-7"},
       "can not find the base machine deployment"},
      {"base for an existing pool",
       "multi",
       "{name: np-1}",
       {"--base-machine-deployment", "np-2"},
       "cannot specify a base machine deployment when updating a node pool"},
      {"new pool without any vmClass",
       "bare",
       "{name: np-2, workerClass: node-pool, krResolver: os-name=ubuntu}",
       {},
       "must specify VMClass when creating a node pool because the cluster has no default "
       "vmClass"},
      {"single node",
       "single",
       "{name: np-1, vmClass: best-effort-small}",
       {},
       "Operation not supported for single node clusters"},
      {"unparsable file", "multi", "name: [", {}, ""},
      {"wrong type",
       "multi",
       "{name: np-1, replicas: many}",
       {},
       "Could not parse file contents: replicas: expected an integer"},
      {"no name", "multi", "replicas: 2", {}, "node pool name is required"},
      {"machine type with nothing to merge into",
       "solo",
       "{name: np-2, workerClass: node-pool, krResolver: os-name=ubuntu, nodeMachineType: x}",
       {},
       "unable to apply nodeMachineType: neither the node pool nor the cluster has a variable "
       "named worker"},
  };
  for (const auto& c : cases) {
    auto r = set(c.cluster, c.file, c.extra);
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 1) << c.label;
      EXPECT_NE(r.err.find("Error: Could not parse file contents: "), std::string::npos)
          << c.label << ": " << r.err;
    } else {
      EXPECT_FAILS_WITH(r, c.error);
    }
  }
  for (const char* name : {"multi", "bare", "single", "solo"}) EXPECT_EQ(clusterWrites(name), 0u);
}

TEST_F(NodePoolCli, SetUpdatesAnExistingPoolInPlace) {
  ASSERT_TRUE(sim_.ready());
  const Json before = pools("multi");
  // New-pool settings are ignored in update mode; labels are appended; an empty policy list
  // removes the key and leaves the rest of alderaOptions.
  auto r = set("multi", R"(
name: np-1
replicas: 3
az: zone-x
vmClass: best-effort-small
storageClass: silver
nodeMachineType: huge
volumes: [{name: v, mountpath: /v}]
aldera: {numCPUs: 16, datastore: ds9}
labels: {a: "1"}
alderaOptions: {infrastructurePolicies: []}
)");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Cluster update for node pool 'np-1' completed successfully"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");  // 8 x 4 vCPU: no capacity warning
  // All the changed settings go out in one update of the Cluster, so the pool is never stored half
  // edited.
  EXPECT_EQ(clusterWrites("multi"), 1u);

  const Json after = pools("multi");
  ASSERT_EQ(after.size(), 2u);
  // The expectation starts from the stored pool and changes three things. Any trace of az,
  // vmClass, storageClass, volumes or the machine settings would therefore make the comparison
  // fail.
  Json want = before[0];
  want["replicas"] = 3;
  // Appending does not look for an equal key: the pool's a=0 stays and a=1 follows it. The fixed
  // indexes rely on the seed listing np-1's labels as its first override and its options as the
  // second.
  want["variables"]["overrides"][0]["value"] =
      yamlValue("[{key: a, value: '0'}, {key: a, value: '1'}]");
  want["variables"]["overrides"][1]["value"] =
      yamlValue("{persistentVolumes: {defaultStorageClass: gold}}");
  EXPECT_EQ(after[0], brevik::json::sortedKeys(want));
  EXPECT_EQ(after[1], before[1]);

  // np-2's labels plus tier=web equal the cluster's: the override goes, the pool inherits.
  r = set("multi", "{name: np-2, labels: {tier: web}}");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Json now = pools("multi");
  const Json* np2 = find(now, "np-2");
  ASSERT_TRUE(np2);
  EXPECT_EQ(overrideOf(*np2, "nodePoolLabels"), Json());
  // It was the pool's only override: no empty list (nor empty variables) is left behind.
  EXPECT_FALSE(np2->contains("variables")) << np2->dump();
}

TEST_F(NodePoolCli, SetCreatesPoolsFromScratchOrFromABase) {
  ASSERT_TRUE(sim_.ready());
  auto r = set("multi", "{name: np-3, replicas: 2, labels: {b: x}}",
               {"--base-machine-deployment", "np-1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Json mds = pools("multi");
  ASSERT_EQ(mds.size(), 3u);
  Json want = mds[0];  // a copy of np-1 under the new name
  want["name"] = "np-3";
  want["replicas"] = 2;
  // The copy keeps np-1's labels and the file's b=x goes to the end of the list, so settings from
  // the file are applied on top of the base and do not replace its overrides.
  want["variables"]["overrides"][0]["value"].push_back(Json{{"key", "b"}, {"value", "x"}});
  EXPECT_EQ(mds[2], brevik::json::sortedKeys(want));

  // From scratch, on a cluster whose total falls short: the warning is printed, the pool made.
  r = set("solo", "{name: np-2, workerClass: node-pool, krResolver: os-name=ubuntu, az: z1}");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The warning goes to stdout, while progress and errors go to stderr. Asking for 2 vCPU and 4Gi
  // against the minimum of 4 and 8 means the total was counted as 2 vCPU and 4Gi.
  EXPECT_EQ(r.out, std::string(kWarning) + " add 2 more vCPU AND add 4Gi memory\n");
  const Json solo = pools("solo");
  const Json* created = find(solo, "np-2");
  ASSERT_TRUE(created);
  // The comparison covers the whole pool, so it also shows that there is no variables key: nothing
  // in the file called for an override. The replica count of 1 is the default, as the file gives
  // none.
  EXPECT_EQ(*created, brevik::json::sortedKeys(yamlValue(R"(
class: node-pool
failureDomain: z1
metadata: {annotations: {run.kestrel.orvane.com/resolve-os-image: os-name=ubuntu}}
name: np-2
replicas: 1
)")));
}

TEST_F(NodePoolCli, SetNeverWritesAVariableWithoutAValue) {
  ASSERT_TRUE(sim_.ready());
  // Guards the premise: if the seed already had this variable with a value, the test would pass
  // without touching the case it is about.
  ASSERT_EQ(clusterVariable(cluster("multi"), "nodePoolTaints"), Json());
  auto r = set("multi", "{name: np-1, taints: [{key: k, value: v, effect: NoSchedule}]}");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Json after = cluster("multi");
  for (const auto& v : after["spec"]["topology"]["variables"])
    EXPECT_TRUE(v.contains("value") && !v["value"].is_null()) << v.dump();
  const Json mds = pools("multi");
  const Json* np1 = find(mds, "np-1");
  ASSERT_TRUE(np1);
  // The taint must still arrive, as an override on the pool. Without this check, dropping the
  // setting altogether would also satisfy the loop above.
  EXPECT_EQ(overrideOf(*np1, "nodePoolTaints")[0]["key"], "k");
}

TEST_F(NodePoolCli, DeleteRemovesOnlyThatPool) {
  ASSERT_TRUE(sim_.ready());
  const Json before = pools("multi");
  auto r = sim_.run({"node-pool", "delete", "multi", "-n", "np-2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Node pool 'np-2' is being deleted"), std::string::npos) << r.err;
  Json after = pools("multi");
  ASSERT_EQ(after.size(), 1u);
  // Comparing the remaining pool as a whole shows both that the right one went and that its
  // neighbour was not altered by the removal.
  EXPECT_EQ(after[0], before[0]);

  // The last pool stays; the capacity check has printed its warning first.
  r = sim_.run({"node-pool", "delete", "solo", "-n", "np-1"});
  EXPECT_FAILS_WITH(r, "unable to delete last node pool");
  // The missing amounts equal the full minimum, 4 vCPU and 8Gi, so the check counts the capacity
  // left after the deletion, which is nothing for a cluster with one pool.
  EXPECT_EQ(r.out, std::string(kWarning) + " add 4 more vCPU AND add 8Gi memory\n");
  EXPECT_EQ(pools("solo").size(), 1u);
}

// Does not use the fixture because the faults have to be passed when the simulator starts. Each
// fault fires once, in order, so the delete must run first to use up the 500 and leave the 409 for
// set.
TEST(NodePoolCliFaults, AFailedWriteIsReportedAndAConflictIsRetried) {
  // The first write of the Cluster fails outright, the second meets a newer version (409).
  PluginSim sim({"--namespace", "demo", "--seed", testdata("nodepools.yaml"), "--fault",
                 "verb=PUT,path=*/namespaces/demo/clusters/multi,status=500,count=1", "--fault",
                 "verb=PUT,path=*/namespaces/demo/clusters/multi,status=409,count=1"});
  ASSERT_TRUE(sim.ready());
  auto r = sim.run({"node-pool", "delete", "multi", "-n", "np-2"});
  // A 500 is not retried. If it were, the delete would also consume the conflict meant for the
  // next command.
  EXPECT_FAILS_WITH(r, "unable to delete node pools on cluster multi");

  // set reads the Cluster again after the conflict, repeats its edit and succeeds.
  fs::path file = sim.sim().work() / "pool.yaml";
  simtest::writeFile(file, "{name: np-1, replicas: 4}");
  r = sim.run({"node-pool", "set", "multi", "-f", file.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // One failed write from delete, then the conflict and the successful repeat from set. A total of
  // 3 confirms that set tried exactly twice.
  EXPECT_EQ(sim.requestsMatching("PUT", "/clusters/multi\"").size(), 3u);
}

}  // namespace

#endif
