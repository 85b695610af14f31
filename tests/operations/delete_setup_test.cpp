// A delete whose Supervisor cannot even be reached must fail: only the Supervisor's own
// "not found" answer may be reported as an already deleted cluster.
#include <gtest/gtest.h>

#include "support/sim_process.hpp"

namespace {

TEST(DeleteSetup, MissingKubeconfigIsAnErrorNotADeletedCluster) {
  simtest::TempDir home;
  simtest::writeFile(home.path() / "cfg.yaml",
                     "contexts:\n"
                     "- name: sup\n"
                     "  contextType: kubernetes\n"
                     "  clusterOpts: {endpoint: https://127.0.0.1:1, path: /nonexistent/kubeconfig,"
                     " context: sup}\n"
                     "currentContext: {kubernetes: sup}\n");
  auto r = simtest::run(
      {CLUSTER_BIN, "delete", "c1", "--yes"}, home.path(),
      {"HOME=" + home.path().string(), "NIMBRA_CONFIG=" + (home.path() / "cfg.yaml").string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err.find("doesn't exist or has been deleted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: unable to get cluster client while deleting cluster: "),
            std::string::npos)
      << r.err;
}

}  // namespace
