// `scale` through the plug-in binary when the Cluster changes between its read and its write.
#ifdef SIM_BIN

#include <gtest/gtest.h>

#include "support/plugin_fixture.hpp"
#include "util/yamljson.hpp"

namespace {

using clienttest::PluginSim;
using clienttest::testdata;

TEST(ScaleCli, AnUpdateThatMeetsANewerVersionIsRetried) {
  // The first write of the Cluster answers 409, as when a controller wrote it in between.
  PluginSim sim({"--namespace", "demo", "--seed", testdata("supervisor.yaml"), "--fault",
                 "verb=PUT,path=*/namespaces/demo/clusters/prod,status=409,count=1"});
  ASSERT_TRUE(sim.ready());
  auto r = sim.run({"scale", "prod", "--worker-machine-count", "3"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE((r.out + r.err).find("Workload cluster 'prod' is being scaled"), std::string::npos)
      << r.err;
  EXPECT_EQ(sim.requestsMatching("PUT", "/clusters/prod\"").size(), 2u);
  auto got =
      sim.sim().kubectl({"get", "clusters.cluster.x-k8s.io", "-n", "demo", "prod", "-o", "json"});
  auto cluster = brevik::json::parse(got.out);
  ASSERT_TRUE(cluster) << got.err;
  EXPECT_EQ((*cluster)["spec"]["topology"]["workers"]["machineDeployments"][0]["replicas"], 3);
}

}  // namespace

#endif
