/*
 * Runs Discovery against an in-memory FakeSource filled from the test data and compares the
 * resulting tree, rendered by outline as indented text, with the expected shape. Some cases also
 * read the source's call log to see which lookups were made, or take objects out of the data first
 * to see how the tree closes the gap. The last cases call the helpers directly: choosing a version
 * from a definition, ordering version names, forming plurals and matching controller references.
 * Each discovery case builds its own source, so call logs and forced failures do not carry over
 * from one to the next.
 */
#include "inspect/discovery.hpp"

#include <gtest/gtest.h>

#include "fake_source.hpp"

namespace brevik::inspect {
namespace {

// "Kind/name" of every node, indented two blanks per level, children in name order.
std::string outline(const ObjectTree& tree) {
  std::string out;
  // A std::function and not auto, because the lambda calls itself by name for the children.
  std::function<void(const ObjectPtr&, int)> walk = [&](const ObjectPtr& o, int depth) {
    out += std::string(depth * 2, ' ') + o->kind() + "/" + o->name();
    // A group stands for several machines, so its members are written behind its name, as in
    // "[wc1-np1-a, wc1-np1-b, wc1-np1-c]".
    if (IsGroupObject(*o)) out += " [" + GetGroupItems(*o) + "]";
    out += "\n";
    auto children = tree.GetObjectsByParent(o->uid());
    // Sorting makes the text independent of the order in which the tree returns children. Kind and
    // name are compared as one string: "MachineGroupzz_..." comes before "Machinewc1-np1-d"
    // because 'G' sorts before 'w', which is why a group is expected above the single machines.
    std::sort(children.begin(), children.end(), [](const ObjectPtr& a, const ObjectPtr& b) {
      return a->kind() + a->name() < b->kind() + b->name();
    });
    for (const auto& c : children) walk(c, depth + 1);
  };
  walk(tree.GetRoot(), 0);
  return out;
}

// Objects of the file without those whose "kind/name" is listed.
std::vector<Json> without(std::vector<Json> objects, std::vector<std::string> drop) {
  // Works on the by-value copy, so the caller's objects stay as they were. A listed key that
  // matches no object has no effect.
  std::erase_if(objects, [&](const Json& o) {
    // Every object must have a metadata map: operator[] on a const Json does not create a missing
    // key.
    std::string key = o.value("kind", "") + "/" + o["metadata"].value("name", "");
    return std::find(drop.begin(), drop.end(), key) != drop.end();
  });
  return objects;
}

// Replaces the random suffix of group names, so that a whole name such as "zz_True_Ready_r4nd0m"
// can be expected literally.
RandomSource fixedRandom() {
  return [] { return std::string("r4nd0m"); };
}

// With default options the echo rule is at work: wc1-np1-d is the one machine whose AlderaMachine
// stays in view, and no KubeadmConfig is shown. The machine that belongs to no listed owner ends
// up under OtherGroup.
TEST(Discovery, BuildsTheTreeOfACluster) {
  FakeSource source(loadObjects("cluster.yaml"));
  auto tree = Discovery(source, "tree", "wc1", {});
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(outline(**tree),
            "Cluster/wc1\n"
            "  AlderaCluster/wc1\n"
            "  KubeadmControlPlane/wc1-cp\n"
            "    Machine/wc1-cp-x7k2p\n"
            "  WorkerGroup/Workers\n"
            "    MachineDeployment/wc1-np1\n"
            "      Machine/wc1-np1-a\n"
            "      Machine/wc1-np1-b\n"
            "      Machine/wc1-np1-c\n"
            "      Machine/wc1-np1-d\n"
            "        AlderaMachine/wc1-np1-d\n"
            "    OtherGroup/Other\n"
            "      Machine/wc1-stray\n");
  // Index 0 is enough because the control plane has a single machine here. Machines get no meta
  // name; the roles checked below belong to the objects the cluster refers to.
  EXPECT_EQ(GetMetaName(*(*tree)->GetObjectsByParent("uid-kcp")[0]), "");
  auto top = (*tree)->GetObjectsByParent("uid-wc1");
  std::map<std::string, std::string> meta;
  // Keyed by kind, which works because the three children of the cluster are of three different
  // kinds.
  for (const auto& o : top) meta[o->kind()] = GetMetaName(*o);
  EXPECT_EQ(meta["AlderaCluster"], "ClusterInfrastructure");
  EXPECT_EQ(meta["KubeadmControlPlane"], "ControlPlane");
  EXPECT_EQ(meta["WorkerGroup"], "");
}

// Echo brings back the infrastructure machines and bootstrap configurations that the default view
// drops. Grouping then folds a, b and c into one node, and their own children leave the tree with
// them; wc1-np1-d stays apart and keeps its two children.
TEST(Discovery, GroupsAndDetailsOnRequest) {
  FakeSource source(loadObjects("cluster.yaml"));
  auto tree =
      Discovery(source, "tree", "wc1", {.Echo = true, .Grouping = true, .Random = fixedRandom()});
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(outline(**tree),
            "Cluster/wc1\n"
            "  AlderaCluster/wc1\n"
            "  KubeadmControlPlane/wc1-cp\n"
            "    Machine/wc1-cp-x7k2p\n"
            "      AlderaMachine/wc1-cp-x7k2p\n"
            "      KubeadmConfig/wc1-cp-x7k2p\n"
            "  WorkerGroup/Workers\n"
            "    MachineDeployment/wc1-np1\n"
            "      MachineGroup/zz_True_Ready_r4nd0m [wc1-np1-a, wc1-np1-b, wc1-np1-c]\n"
            "      Machine/wc1-np1-d\n"
            "        AlderaMachine/wc1-np1-d\n"
            "        KubeadmConfig/wc1-np1-d\n"
            "    OtherGroup/Other\n"
            "      Machine/wc1-stray\n");
}

// Looks at the calls, not at the tree: the version and plural in each logged call show how a
// reference was resolved.
TEST(Discovery, ContractReferencesResolveThroughTheirDefinitions) {
  FakeSource source(loadObjects("cluster.yaml"));
  ASSERT_TRUE(Discovery(source, "tree", "wc1", {}));
  // Compares whole log entries, so the expected text must follow the formats FakeSource writes,
  // "resource group/version/plural name" for a single object.
  auto has = [&](const std::string& call) {
    return std::find(source.calls.begin(), source.calls.end(), call) != source.calls.end();
  };
  // The contract label names v1beta2, although v1beta1 is the storage version.
  EXPECT_TRUE(has("resource orvane.infrastructure.cluster.x-k8s.io/v1beta2/alderaclusters wc1"));
  // No label: the storage version.
  EXPECT_TRUE(has("resource controlplane.cluster.x-k8s.io/v1beta2/kubeadmcontrolplanes wc1-cp"));
  // An irregular plural is found in the list of definitions, which is read once.
  EXPECT_TRUE(has("resource bootstrap.kestrel.orvane.com/v1beta1/kubeadmconfigsets wc1-cp-x7k2p"));
  EXPECT_EQ(std::count(source.calls.begin(), source.calls.end(), "list CustomResourceDefinition"),
            1);
  // Each kind's definition is looked up once, however many machines refer to it.
  EXPECT_EQ(std::count(source.calls.begin(), source.calls.end(),
                       "get CustomResourceDefinition alderamachines."
                       "orvane.infrastructure.cluster.x-k8s.io"),
            1);
}

// The machine deployment itself stays in the data and only machines are taken out. The missing
// WorkerGroup thus shows that the branch depends on worker machines being there, not on
// deployments.
TEST(Discovery, OnlyControlPlaneMachinesMeansNoWorkers) {
  FakeSource source(without(loadObjects("cluster.yaml"),
                            {"Machine/wc1-np1-a", "Machine/wc1-np1-b", "Machine/wc1-np1-c",
                             "Machine/wc1-np1-d", "Machine/wc1-stray"}));
  auto tree = Discovery(source, "tree", "wc1", {});
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(outline(**tree),
            "Cluster/wc1\n"
            "  AlderaCluster/wc1\n"
            "  KubeadmControlPlane/wc1-cp\n"
            "    Machine/wc1-cp-x7k2p\n");
  // Machine deployments are not even listed.
  EXPECT_EQ(std::count(source.calls.begin(), source.calls.end(), "list MachineDeployment"), 0);
}

// Reading the control plane gives NotFound, which leaves that node out but does not end discovery.
// Its machine then has no parent in the tree and is shown under OtherGroup, so it is not lost from
// the view.
TEST(Discovery, MachinesOfAnUnreadableControlPlaneStayInView) {
  FakeSource source(without(loadObjects("cluster.yaml"),
                            {"KubeadmControlPlane/wc1-cp", "Machine/wc1-np1-a", "Machine/wc1-np1-b",
                             "Machine/wc1-np1-c", "Machine/wc1-np1-d", "Machine/wc1-stray"}));
  auto tree = Discovery(source, "tree", "wc1", {});
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(outline(**tree),
            "Cluster/wc1\n"
            "  AlderaCluster/wc1\n"
            "  WorkerGroup/Workers\n"
            "    OtherGroup/Other\n"
            "      Machine/wc1-cp-x7k2p\n");
}

TEST(Discovery, MachinePools) {
  FakeSource source(loadObjects("machinepool.yaml"));
  auto tree = Discovery(source, "tree", "mp1", {});
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(outline(**tree),
            "Cluster/mp1\n"
            "  WorkerGroup/Workers\n"
            "    MachinePool/mp1-pool\n"
            "      AlderaMachinePool/mp1-pool\n"
            "      Machine/mp1-pool-1\n");
  // The uid of a virtual object is made of its API version, kind, namespace and name, so the test
  // can write it down instead of searching the tree. The pool is the only child of that node.
  auto pool = (*tree)->GetObjectsByParent(
      "virtual.cluster.x-k8s.io/v1beta2, Kind=WorkerGroup, tree/Workers")[0];
  auto children = (*tree)->GetObjectsByParent(pool->uid());
  // The children also include a Machine and come in no assumed order, hence the search by kind.
  for (const auto& c : children) {
    if (c->kind() == "AlderaMachinePool") {
      EXPECT_EQ(GetMetaName(*c), "MachinePoolInfrastructure");
    }
  }
}

// Errors have to arrive with the source's own text, nothing put before or after it. Compare the
// missing control plane above, whose failed read is tolerated.
TEST(Discovery, ReadAndListFailuresEndDiscoveryUnchanged) {
  {
    FakeSource source(loadObjects("cluster.yaml"));
    auto tree = Discovery(source, "tree", "nope", {});
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), "Cluster \"nope\" not found");
  }
  // Each kind gets a new source with one failing list. The failure counts even for kinds that the
  // outline of wc1 does not show, such as MachinePool and MachineSet.
  for (const char* kind : {"Machine", "MachinePool", "MachineDeployment", "MachineSet"}) {
    FakeSource source(loadObjects("cluster.yaml"));
    source.failList = kind;
    auto tree = Discovery(source, "tree", "wc1", {});
    ASSERT_FALSE(tree) << kind;
    EXPECT_EQ(tree.error().message(), std::string("failed to list ") + kind);
  }
}

TEST(Discovery, UnresolvableReferencesAreLeftOutSilently) {
  // A definition without plural or versions, a kind nobody defines, and a reference without a
  // group: the cluster alone remains.
  auto objects = yaml::parseAll(R"(
apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata: {name: c, namespace: tree, uid: uid-c}
spec:
  infrastructureRef: {apiGroup: example.com, kind: Broken, name: c}
  controlPlaneRef: {apiGroup: example.com, kind: Unknown, name: c}
---
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: brokens.example.com}
spec: {group: example.com, names: {kind: Broken}}
)");
  ASSERT_TRUE(objects);
  FakeSource source(*objects);
  auto tree = Discovery(source, "tree", "c", {});
  ASSERT_TRUE(tree) << tree.error().message();
  // Discovery succeeds although both references lead nowhere: the definition of Broken offers no
  // version to ask for, and Unknown has no definition at all.
  EXPECT_EQ(outline(**tree), "Cluster/c\n");
}

TEST(ContractVersion, PicksTheContractVersionElseStorage) {
  // Builds the smallest definition contractVersion needs. A null label leaves out the metadata
  // altogether, which is the case of a definition without a contract label.
  auto crd = [](Json versions, const char* label) {
    Json c = {{"spec", {{"versions", versions}}}};
    if (label) c["metadata"]["labels"][std::string(kContractLabel)] = label;
    return c;
  };
  // Storage is v1beta1 in both lists, so a result of v1beta2 can only come from the label.
  Json both = Json::array({{{"name", "v1beta1"}, {"served", true}, {"storage", true}},
                           {{"name", "v1beta2"}, {"served", true}, {"storage", false}}});
  Json notServed = Json::array({{{"name", "v1beta1"}, {"served", true}, {"storage", true}},
                                {{"name", "v1beta2"}, {"served", false}, {"storage", false}}});
  EXPECT_EQ(contractVersion(crd(both, nullptr)), "v1beta1");
  EXPECT_EQ(contractVersion(crd(both, "v1beta2")), "v1beta2");
  // A label may name several versions joined by underscores; of v1beta1 and v1beta2 the newer one
  // is taken.
  EXPECT_EQ(contractVersion(crd(both, "v1beta1_v1beta2")), "v1beta2");
  // The label names v1beta2, but that version is not served, so the choice falls back to the
  // storage version. A label naming a version the definition lacks, v9 below, ends the same way.
  EXPECT_EQ(contractVersion(crd(notServed, "v1beta2")), "v1beta1");
  EXPECT_EQ(contractVersion(crd(both, "v9")), "v1beta1");
  // Without versions there is nothing to fall back to, and the result is the empty string.
  EXPECT_EQ(contractVersion(crd(Json::array(), "v1beta2")), "");
}

TEST(ContractVersion, PriorityAndPlurals) {
  // Listed from most to least preferred: stable versions, then beta, then alpha, higher numbers
  // first, and names that are not versions at the end in text order. Numbers compare as numbers:
  // v10 comes before v2, although as text "v10" is also smaller, while v11beta2 before v10beta3
  // shows the major number deciding over the beta number.
  const std::vector<std::string> ordered = {"v10",      "v2",      "v1",        "v11beta2",
                                            "v10beta3", "v3beta1", "v10alpha3", "v1alpha1",
                                            "foo1",     "foo10"};
  // Each neighbouring pair is tested in both directions, so a comparison that calls both smaller,
  // or neither, fails.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(versionPriorityLess(ordered[i], ordered[i + 1])) << ordered[i];
    EXPECT_FALSE(versionPriorityLess(ordered[i + 1], ordered[i])) << ordered[i];
  }
  EXPECT_EQ(pluralOf("KubeadmControlPlane"), "kubeadmcontrolplanes");
  // The endings that need more than an s: "ss" and "x" take "es", and y after a consonant becomes
  // "ies". Gateway has a vowel before its y and keeps it.
  EXPECT_EQ(pluralOf("ClusterClass"), "clusterclasses");
  EXPECT_EQ(pluralOf("Policy"), "policies");
  EXPECT_EQ(pluralOf("Gateway"), "gateways");
  EXPECT_EQ(pluralOf("Box"), "boxes");
}

TEST(Owners, ControllerReferenceMatchesGroupKindNameAndUid) {
  kube::Object owner(Json{{"apiVersion", "cluster.x-k8s.io/v1beta2"},
                          {"kind", "MachineSet"},
                          {"metadata", {{"name", "ms"}, {"uid", "u1"}}}});
  // The child carries nothing but its owner reference, so the reference alone decides the match.
  auto child = [](Json ref) {
    return kube::Object(Json{{"metadata", {{"ownerReferences", Json::array({ref})}}}});
  };
  Json ref = {{"apiVersion", "cluster.x-k8s.io/v1beta1"},
              {"kind", "MachineSet"},
              {"name", "ms"},
              {"uid", "u1"},
              {"controller", true}};
  EXPECT_TRUE(isControlledBy(child(ref), owner));  // another version of the same group
  // This and the following references are copies of the matching one with a single field changed,
  // so each refusal is due to that field.
  Json notController = ref;
  notController["controller"] = false;
  EXPECT_FALSE(isControlledBy(child(notController), owner));
  Json otherUid = ref;
  otherUid["uid"] = "u2";
  EXPECT_FALSE(isControlledBy(child(otherUid), owner));
  Json otherGroup = ref;
  otherGroup["apiVersion"] = "example.com/v1beta2";
  EXPECT_FALSE(isControlledBy(child(otherGroup), owner));
}

}  // namespace
}  // namespace brevik::inspect
