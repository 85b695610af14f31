/*
 * Checks quantity parsing and formatting, the verdict on whether a cluster's workers reach 4 vCPU
 * and 8Gi, and the replica deltas that a node pool change causes. The fixtures are JSON: pool()
 * builds a machine deployment, cluster() wraps pools in a topology with an optional default class,
 * and kClasses supplies the sizes. ValidateClusterResources takes these together with a delta, and
 * NodePoolDeltas feeds it a computed delta to show that the two fit. The shared fixtures are
 * constant, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include "capacity/quantity.hpp"
#include "capacity/vmclass.hpp"

namespace brevik::capacity {
namespace {

// The cases append the shortfall straight to this text, so the trailing blank has to stay. The
// limit behind it is binary: a single pool with 8G still falls short of 8Gi.
const std::string kWarning =
    "Warning: For clusters attached to NIMBRA Automation, VMClass replicas may be insufficient. "
    "In aggregate this equates to at least 4 vCPU and 8 GB of RAM allocated to your SELVO "
    "cluster. ";

// Fractions of a unit are rounded up, towards positive infinity: 500m gives 1, 1.1 gives 2 and
// -1.5 gives -1. The suffix is applied first, so 1.5Gi is exactly 3 << 29.
TEST(Quantity, ParsesToWholeUnits) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"4Gi", 4LL << 30}, {"8G", 8000000000LL}, {"1536Mi", 1536LL << 20},
      {"500m", 1},        {"1e3", 1000},        {"1E3", 1000},
      {"12345", 12345},   {"1.5Gi", 3LL << 29}, {"0.5Ki", 512},
      {"2k", 2000},       {"+3M", 3000000},     {"1.1", 2},
      {"0", 0},           {"-1.5", -1},         {"100n", 1},
      {"7Ei", 7LL << 60},
  };
  for (const Case& c : cases) {
    auto r = parseQuantity(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // 7Ei still fits in int64_t, but 8Ei is 2^63, one more than the largest value, and must fail
  // instead of wrapping. Suffixes are case sensitive, and an exponent needs digits on both sides
  // of the e.
  for (const char* bad : {"", "Gi", "4GB", "4 Gi", "1.2.3", "e3", "1e", "4gi", "8Ei", "1e30"}) {
    EXPECT_FALSE(parseQuantity(bad)) << bad;
  }
}

// The unit is the largest that divides the value without remainder: 1536Mi is 1.5Gi and so stays
// in Mi, while 1000 is no multiple of 1024 and stays a bare number.
TEST(Quantity, FormatsInTheLargestExactBinaryUnit) {
  EXPECT_EQ(formatBinaryQuantity(2LL << 30), "2Gi");
  EXPECT_EQ(formatBinaryQuantity(1536LL << 20), "1536Mi");
  EXPECT_EQ(formatBinaryQuantity(4LL << 30), "4Gi");
  EXPECT_EQ(formatBinaryQuantity(1000), "1000");
  EXPECT_EQ(formatBinaryQuantity(3072), "3Ki");
  EXPECT_EQ(formatBinaryQuantity(0), "0");
  EXPECT_EQ(formatBinaryQuantity(8589934591), "8589934591");
}

Json vmClass(const std::string& name, int cpus, const Json& memory) {
  return {{"kind", "VirtualMachineClass"},
          {"metadata", {{"name", name}}},
          {"spec", {{"hardware", {{"cpus", cpus}, {"memory", memory}}}}}};
}

// Against 8Gi, one replica of odd is 8192 - 6656 = 1536Mi short, dec is 589934592 bytes or
// 576108Ki short, and bytes is one byte short. Some cases rely on gone and huge being absent here,
// so do not add classes with those names.
const std::vector<Json> kClasses = {vmClass("small", 2, "4Gi"),       vmClass("large", 8, "32Gi"),
                                    vmClass("tiny", 1, "1536Mi"),     vmClass("mem", 1, "16Gi"),
                                    vmClass("odd", 4, "6656Mi"),      vmClass("dec", 4, "8G"),
                                    vmClass("bytes", 4, 8589934591LL)};

// Unset replicas leave the key out, which is a different input from an explicit 0. Empty strings
// likewise leave out the override or the annotation.
Json pool(const std::string& name, std::optional<int> replicas, std::string vmClassOverride = "",
          std::string osImage = "") {
  Json md = {{"class", "node-pool"}, {"name", name}};
  if (replicas) md["replicas"] = *replicas;
  if (!vmClassOverride.empty()) {
    md["variables"]["overrides"] = Json::array({{{"name", "vmClass"}, {"value", vmClassOverride}}});
  }
  if (!osImage.empty())
    md["metadata"]["annotations"]["run.kestrel.orvane.com/resolve-os-image"] = osImage;
  return md;
}

Json cluster(const std::vector<Json>& pools, const Json& clusterVMClass = "small") {
  Json c = {{"kind", "Cluster"},
            {"metadata", {{"name", "c"}, {"namespace", "ns"}}},
            {"spec",
             {{"topology",
               {{"classRef", {{"name", "builtin"}}},
                {"variables", Json::array()},
                {"workers", {{"machineDeployments", pools}}}}}}}};
  // Null leaves the variable out. An empty string is still written, because the tests expect a
  // different error for it.
  if (!clusterVMClass.is_null()) {
    c["spec"]["topology"]["variables"].push_back({{"name", "vmClass"}, {"value", clusterVMClass}});
  }
  return c;
}

// Replicas are summed per class, the delta is added, and the totals are held against the limits.
// Four tiny replicas give 4 vCPU but 4 x 1536Mi = 6Gi, so 2Gi are missing; five give 7680Mi, so
// 512Mi are missing. The delta of -3 brings gone to 0, so its absence from kClasses does no harm.
TEST(ValidateClusterResources, Verdicts) {
  struct Case {
    const char* label;
    Json cluster;
    std::optional<DeltaMap> delta;
    std::string warning;  // empty: no warning
  } cases[] = {
      {"two pools reach exactly 4 vCPU and 8Gi", cluster({pool("a", 1), pool("b", 1)}), {}, ""},
      {"one pool short on both",
       cluster({pool("a", 1)}),
       {},
       kWarning + "add 2 more vCPU AND add 4Gi memory"},
      {"only Windows pools count nothing",
       cluster({pool("win", 3, "", "os-name=Windows, os-version=2022")}),
       {},
       kWarning + "add 4 more vCPU AND add 8Gi memory"},
      {"unset replicas count one", cluster({pool("a", std::nullopt, "large")}), {}, ""},
      {"memory only", cluster({pool("a", 4, "tiny")}), {}, kWarning + "add 2Gi memory"},
      {"summed over pools",
       cluster({pool("a", 3, "tiny"), pool("b", 2, "tiny")}),
       {},
       kWarning + "add 512Mi memory"},
      {"cpu only", cluster({pool("a", 2, "mem")}), {}, kWarning + "add 2 more vCPU"},
      {"shortfall in Mi", cluster({pool("a", 1, "odd")}), {}, kWarning + "add 1536Mi memory"},
      {"decimal memory", cluster({pool("a", 1, "dec")}), {}, kWarning + "add 576108Ki memory"},
      {"shortfall in bytes", cluster({pool("a", 1, "bytes")}), {}, kWarning + "add 1 memory"},
      {"delta adds what is missing", cluster({pool("a", 1)}), DeltaMap{{"small", 1}}, ""},
      {"delta to zero skips the lookup", cluster({pool("a", 3, "gone"), pool("b", 2)}),
       DeltaMap{{"gone", -3}}, ""},
  };
  for (const Case& c : cases) {
    auto r = ValidateClusterResources(c.cluster, kClasses, c.delta ? &*c.delta : nullptr);
    ASSERT_TRUE(r) << c.label << ": " << r.error().message();
    EXPECT_EQ(r->warn, !c.warning.empty()) << c.label;
    EXPECT_EQ(r->message, c.warning) << c.label;
  }
}

TEST(ValidateClusterResources, Errors) {
  struct Case {
    const char* label;
    Json cluster;
    std::optional<DeltaMap> delta;
    const char* error;
  } cases[] = {
      {"unknown class", cluster({pool("a", 1, "huge")}), {}, "vmClass huge not found"},
      {"negative count", cluster({pool("a", 2)}), DeltaMap{{"small", -3}},
       "replica count for vmClass small would become negative (-1)"},
      {"no class anywhere",
       cluster({pool("a", 1)}, Json()),
       {},
       "machineDeployment \"a\" has no vmClass override and no cluster-level vmClass"},
      {"empty cluster class", cluster({pool("a", 1)}, ""), {}, "vmClass must not be empty"},
      {"cluster class not a string",
       cluster({pool("a", 1)}, 7),
       {},
       "invalid vmClass value: cannot decode a JSON number as a string"},
  };
  for (const Case& c : cases) {
    auto r = ValidateClusterResources(c.cluster, kClasses, c.delta ? &*c.delta : nullptr);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.error) << c.label;
  }
  // A bad override is reported with the name of its pool, while the same mistake in the cluster
  // default above has no such prefix.
  Json badOverride = cluster({pool("a", 1)});
  badOverride["spec"]["topology"]["workers"]["machineDeployments"][0]["variables"]["overrides"] =
      Json::array({{{"name", "vmClass"}, {"value", {{"x", 1}}}}});
  auto r = ExtractWorkerVMClassReplicas(&badOverride);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "machineDeployment \"a\": invalid vmClass value: cannot decode a JSON object as a string");
  EXPECT_EQ(ExtractWorkerVMClassReplicas(nullptr).error().message(), "cluster is nil");
}

TEST(ExtractWorkerVMClassReplicas, SumsPerClass) {
  Json c = cluster({pool("a", 2), pool("b", std::nullopt, "large"), pool("c", 3),
                    pool("w", 5, "", "os-type=windows")});
  auto r = ExtractWorkerVMClassReplicas(&c);
  ASSERT_TRUE(r);
  // Without the extra parentheses the macro would split its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*r, (ReplicaMap{{"large", 1}, {"small", 5}}));
}

// One os-name or os-type pair with the value windows is enough, whatever its case or surrounding
// blanks. A bare word or another key such as os-version does not match.
TEST(WindowsDetection, AnnotationPairs) {
  struct Case {
    const char* annotation;
    bool windows;
  } cases[] = {
      {"os-name=windows", true},
      {" OS-TYPE = Windows ", true},
      {"os-name=lumenos,os-type=windows", true},
      {"os-name=ubuntu", false},
      {"windows", false},
      {"os-version=windows", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWindowsNodePool(pool("p", 1, "", c.annotation)), c.windows) << c.annotation;
  }
  EXPECT_FALSE(isWindowsNodePool(pool("p", 1)));
}

// A Windows pool reports no class and 0 replicas although it has 4. An unknown name is not an
// error: it gets the cluster default, 0 replicas and false as the last value.
TEST(GetVMClassForNodePool, Answers) {
  Json c = cluster(
      {pool("a", 2), pool("b", std::nullopt, "large"), pool("w", 4, "", "os-name=windows")});
  EXPECT_EQ(*GetVMClassForNodePool(&c, "a"), (NodePoolVMClass{"small", 2, false, true}));
  EXPECT_EQ(*GetVMClassForNodePool(&c, "b"), (NodePoolVMClass{"large", 1, false, true}));
  EXPECT_EQ(*GetVMClassForNodePool(&c, "w"), (NodePoolVMClass{"", 0, true, true}));
  EXPECT_EQ(*GetVMClassForNodePool(&c, "new"), (NodePoolVMClass{"small", 0, false, false}));
  Json bad = cluster({pool("a", 1)}, "");
  EXPECT_EQ(GetVMClassForNodePool(&bad, "a").error().message(),
            "failed to decode cluster-level vmClass: vmClass must not be empty");
}

// The delta is the wanted count minus the present one, under the class the pool already has: 5 - 2
// = 3 for small, 1 - 3 = -2 for large. A new pool starts from 0. The result is nullopt when no
// count is given or the pool is a Windows one.
TEST(NodePoolDeltas, SetAndDelete) {
  Json c = cluster({pool("a", 2), pool("b", 3, "large"), pool("w", 4, "", "os-name=windows")});
  Json noDefault = cluster({pool("a", 2, "small")}, Json());

  EXPECT_EQ(*nodePoolSetDelta(c, {"a", 5, "", ""}), (DeltaMap{{"small", 3}}));
  EXPECT_EQ(*nodePoolSetDelta(c, {"b", 1, "tiny", ""}),
            (DeltaMap{{"large", -2}}));  // file class ignored
  EXPECT_EQ(*nodePoolSetDelta(c, {"a", std::nullopt, "", ""}), std::nullopt);
  EXPECT_EQ(*nodePoolSetDelta(c, {"w", 9, "", ""}), std::nullopt);
  EXPECT_EQ(*nodePoolSetDelta(c, {"new", 2, "tiny", ""}), (DeltaMap{{"tiny", 2}}));
  EXPECT_EQ(*nodePoolSetDelta(c, {"new", 2, "", "a"}), (DeltaMap{{"small", 2}}));
  EXPECT_EQ(nodePoolSetDelta(c, {"a", 2, "", "b"}).error().message(),
            "cannot specify a base machine deployment when updating a node pool");
  EXPECT_EQ(
      nodePoolSetDelta(noDefault, {"new", 1, "", ""}).error().message(),
      "must specify VMClass when creating a node pool because the cluster has no default vmClass");

  EXPECT_EQ(*nodePoolDeleteDelta(c, "b"), (DeltaMap{{"large", -3}}));
  EXPECT_EQ(*nodePoolDeleteDelta(c, "w"), std::nullopt);
  EXPECT_EQ(nodePoolDeleteDelta(c, "zz").error().message(),
            "could not find node pool zz to delete");

  // Deleting a pool of 3 whose class has 3 in total leaves 0 for it: not looked up, no error.
  Json single = cluster({pool("x", 3, "gone"), pool("y", 1)});
  // The * here opens the Result; the one on delta below opens the optional. single still contains
  // x, because the delta is applied to the unchanged cluster, and the one small replica of y is
  // what remains.
  auto delta = *nodePoolDeleteDelta(single, "x");
  auto verdict = ValidateClusterResources(single, kClasses, &*delta);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->message, kWarning + "add 2 more vCPU AND add 4Gi memory");
}

// The remainder goes to the first pools, one each: 10 over 3 is 3 remainder 1, hence 4, 3, 3.
// Fewer workers than pools would leave a pool with none and is refused.
TEST(DistributeWorkerReplicas, Spreads) {
  EXPECT_EQ(*DistributeWorkerReplicas(10, 3), (std::vector<int32_t>{4, 3, 3}));
  EXPECT_EQ(*DistributeWorkerReplicas(6, 3), (std::vector<int32_t>{2, 2, 2}));
  EXPECT_EQ(*DistributeWorkerReplicas(7, 2), (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(DistributeWorkerReplicas(1, 2).error().message(),
            "new worker count must be greater than or equal to the number of machine deployments. "
            "worker count: 1, machine deployment count: 2");
  EXPECT_EQ(DistributeWorkerReplicas(3, 0).error().message(),
            "number of machine deployments must be greater than zero");
}

TEST(ScaleDelta, ByPoolOrSpread) {
  Json c = cluster({pool("a", 1), pool("b", 1, "large"), pool("w", 1, "", "os-name=windows")});
  EXPECT_EQ(*scaleDelta(c, "", 0), std::nullopt);
  EXPECT_EQ(*scaleDelta(c, "a", 4), (DeltaMap{{"small", 3}}));
  EXPECT_EQ(*scaleDelta(c, "w", 4), DeltaMap{});  // Windows pools are scaled, not counted
  EXPECT_EQ(scaleDelta(c, "nope", 4).error().message(), "could not find node pool with name nope");
  // 7 over 3 pools: 3, 2, 2; the Windows pool is skipped.
  EXPECT_EQ(*scaleDelta(c, "", 7), (DeltaMap{{"large", 1}, {"small", 2}}));
  // The Windows pool takes its share of the spread even though the delta leaves it out, so the
  // minimum here is 3 workers.
  EXPECT_EQ(scaleDelta(c, "", 2).error().message(),
            "new worker count must be greater than or equal to the number of machine deployments. "
            "worker count: 2, machine deployment count: 3");
}

TEST(ClusterClassBased, NeedsAClassRefName) {
  EXPECT_TRUE(isClusterClassBased(cluster({})));
  Json c = cluster({});
  c["spec"]["topology"]["classRef"]["name"] = "";
  EXPECT_FALSE(isClusterClassBased(c));
  EXPECT_FALSE(isClusterClassBased(Json{{"spec", Json::object()}}));
}

}  // namespace
}  // namespace brevik::capacity
