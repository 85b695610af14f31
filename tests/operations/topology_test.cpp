// The topology reader over Clusters of every shape a server may hold: the parts that are absent or
// of another type read as absent, and nothing throws.
#include "operations/topology.hpp"

#include <gtest/gtest.h>

#include "support/yaml_value.hpp"
#include "util/yamljson.hpp"

namespace {

using brevik::Json;
namespace topology = brevik::operations::topology;

using brevik::testing::yamlValue;

TEST(Topology, FindsDeploymentsByNameInWhateverShapeTheClusterHas) {
  struct Case {
    const char* cluster;
    const char* name;
    // The position counts entries that are passed over: in [x, {name: 7}, {name: b}] the index of
    // b is 2.
    std::optional<size_t> index;  // of `name` among the machine deployments
    bool hasList;
    bool singleNode;
  };
  // A list is present only when it is an array: [] gives hasList true, {a: 1} gives false. The
  // single-node answer holds for the number 1 in the control plane's replicas beside an empty or
  // unusable list, but not for 3 or for the text '1'.
  const Case cases[] = {
      {"spec: {topology: {workers: {machineDeployments: [{name: a}, {name: b}]}}}", "b", 1, true,
       false},
      // Entries that are not objects or whose name is not text are passed over.
      {"spec: {topology: {workers: {machineDeployments: [x, {name: 7}, {name: b}]}}}", "b", 2,
       true, false},
      {"spec: {topology: {workers: {machineDeployments: [{name: 7}]}}}", "7", std::nullopt, true,
       false},
      {"spec: {topology: {workers: {machineDeployments: []}, controlPlane: {replicas: 1}}}", "a",
       std::nullopt, true, true},
      {"spec: {topology: {workers: {machineDeployments: {a: 1}}, controlPlane: {replicas: 1}}}",
       "a", std::nullopt, false, true},
      {"spec: {topology: {controlPlane: {replicas: 3}}}", "a", std::nullopt, false, false},
      {"spec: {topology: {controlPlane: {replicas: '1'}}}", "a", std::nullopt, false, false},
      {"spec: text", "a", std::nullopt, false, false},
      {"[1, 2]", "a", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    const Json cluster = yamlValue(c.cluster);
    const Json* mds = topology::machineDeployments(cluster);
    EXPECT_EQ(mds != nullptr, c.hasList);
    // mds is null for the shapes without a list, so indexOf and named have to accept null and
    // report nothing found.
    EXPECT_EQ(topology::indexOf(mds, c.name), c.index);
    const Json* entry = topology::named(mds, c.name);
    EXPECT_EQ(entry != nullptr, c.index.has_value());
    if (entry) EXPECT_EQ(topology::nameOf(*entry), c.name);
    EXPECT_EQ(topology::isSingleNode(cluster), c.singleNode);
  }
}

TEST(Topology, EditsInPlaceAndMakesObjectsWhereTheShapeIsWrong) {
  Json cluster = yamlValue(
      "spec: {topology: {variables: [{name: v, value: 1}], "
      "workers: {machineDeployments: [{name: a, class: small}]}}}");
  // The pointer leads into cluster itself, so a write through md changes the document and nothing
  // has to be copied back.
  Json* md = topology::named(topology::machineDeployments(cluster), "a");
  ASSERT_NE(md, nullptr);
  (*md)["replicas"] = 4;
  EXPECT_EQ(cluster["spec"]["topology"]["workers"]["machineDeployments"][0]["replicas"], 4);
  EXPECT_EQ(topology::textOf(*md, "class"), "small");
  // replicas now holds the number 4; a value that is not text reads as empty instead of being
  // converted.
  EXPECT_EQ(topology::textOf(*md, "replicas"), "");

  Json* v = topology::named(topology::variables(cluster), "v");
  ASSERT_NE(v, nullptr);
  (*v)["value"] = 2;
  EXPECT_EQ(cluster["spec"]["topology"]["variables"][0]["value"], 2);

  Json odd = yamlValue("{spec: {topology: 5}}");
  // topology holds 5 here, so objectAt replaces the number with an object before x can be stored
  // in it.
  topology::objectAt(topology::objectAt(odd, "spec"), "topology")["x"] = 1;
  EXPECT_EQ(odd, yamlValue("{spec: {topology: {x: 1}}}"));
  Json scalar = "text";
  // Even a document that is plain text turns into an object, and the missing key a is created as
  // an empty object.
  topology::objectAt(scalar, "a");
  EXPECT_EQ(scalar, yamlValue("{a: {}}"));
}

}  // namespace
