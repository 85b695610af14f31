// Runs the plug-in against a supervisor-sim process: the simulator's CLI configuration is the
// active one, HOME is a private directory, and standard input can be fed to the prompts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/sim_process.hpp"
#include "util/shell.hpp"
#include "util/yamljson.hpp"

namespace clienttest {

namespace fs = std::filesystem;

struct PluginRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class PluginSim {
 public:
  explicit PluginSim(std::vector<std::string> simArgs,
                     simtest::Controllers controllers = simtest::Controllers::Off)
      : sim_(std::move(simArgs), controllers) {
    home_ = sim_.work() / "home";
    fs::create_directories(home_);
  }

  bool ready() const { return sim_.ready(); }
  simtest::SimProcess& sim() { return sim_; }
  const fs::path& home() const { return home_; }

  // The plug-in with the words, standard input from `input`, extra environment entries.
  PluginRun run(const std::vector<std::string>& words, const std::string& input = "",
                std::vector<std::string> env = {},
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
    fs::path in = sim_.work() / "stdin.txt";
    simtest::writeFile(in, input);
    // Through the shell only to redirect standard input; the words are quoted.
    std::string cmd = std::string("exec ") + brevik::text::shellQuote(CLUSTER_BIN);
    for (const auto& w : words) cmd += " " + brevik::text::shellQuote(w);
    cmd += " < " + brevik::text::shellQuote(in.string());
    // Defaults first: the caller's entries are put later and win.
    std::vector<std::string> all = {
        "HOME=" + home_.string(),
        "NIMBRA_CONFIG=" + (sim_.dir() / "nimbra-config.yaml").string(),
        "NIMBRA_CLI_NO_COLOR=1",
    };
    all.insert(all.end(), env.begin(), env.end());
    auto r = simtest::run({"/bin/sh", "-c", cmd}, sim_.work(), all, timeout);
    return {r.exitCode, r.out, r.err};
  }

  // The object as the Supervisor holds it (kubectl get -o json), null when it cannot be read.
  brevik::Json object(const std::string& resource, const std::string& ns, const std::string& name) {
    auto got = sim_.kubectl({"get", resource, "-n", ns, name, "-o", "json"});
    auto parsed = brevik::json::parse(got.out);
    EXPECT_TRUE(parsed) << got.err;
    return parsed.value_or(brevik::Json());
  }

  // Request-log lines whose verb and path match.
  std::vector<std::string> requestsMatching(std::string_view verb, std::string_view pathPart) {
    std::vector<std::string> out;
    for (const auto& l : sim_.requests()) {
      if (l.find("\"verb\":\"" + std::string(verb) + "\"") != std::string::npos &&
          l.find(pathPart) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  fs::path auditLog(const std::string& cluster) const {
    return home_ / ".config" / "nimbra" / "brevik" / "logs" / (cluster + ".log");
  }

 private:
  simtest::SimProcess sim_;
  fs::path home_;
};

// The command failed and standard error ends with its error line.
#define EXPECT_FAILS_WITH(run, message)                                                       \
  do {                                                                                        \
    EXPECT_EQ((run).exitCode, 1);                                                             \
    EXPECT_TRUE((run).err.ends_with(std::string("Error: ") + (message) + "\n")) << (run).err; \
  } while (0)

inline std::string testdata(const std::string& name) {
  return std::string(TESTS_SOURCE_DIR) + "/operations/testdata/" + name;
}

// Simulator arguments: the sample Supervisor in namespace demo, with the quick controllers of
// fast.yaml running `timeScale` times faster than real time.
inline std::vector<std::string> fastControllerArgs(const std::string& timeScale) {
  return {
      "--namespace",         "demo",         "--seed", testdata("supervisor.yaml"), "--scenario",
      testdata("fast.yaml"), "--time-scale", timeScale};
}

// A ClusterClass-based Cluster in namespace demo, one control-plane machine and `pools` node
// pools np-1, np-2... of one worker each.
inline std::string clusterYaml(const std::string& name, const std::string& version, int pools,
                               const std::string& vmClass = "best-effort-medium") {
  std::string text = "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\n";
  text += "metadata: {name: " + name + ", namespace: demo}\n";
  text += "spec:\n  topology:\n    classRef: {name: builtin-generic-v3.3.0}\n";
  text += "    version: " + version + "\n    controlPlane: {replicas: 1}\n";
  text += "    workers:\n      machineDeployments:\n";
  for (int i = 1; i <= pools; ++i) {
    text += "      - {class: node-pool, name: np-" + std::to_string(i) + ", replicas: 1}\n";
  }
  text += "    variables:\n    - {name: vmClass, value: " + vmClass + "}\n";
  return text;
}

}  // namespace clienttest
