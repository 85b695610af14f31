// The world of the support-bundle end-to-end tests: three real node sandboxes (one control plane,
// two workers) on loopback addresses, the Supervisor simulator holding the cluster "logs" in ns1
// (its node credentials and one VirtualMachine per node, VM ids vm-logs-cp-1, vm-logs-md-1,
// vm-logs-md-2), and the control plane's admin kubeconfig pointing at that simulator. Needs root
// for the nodes (NodeSandbox::unavailable() says why not).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "node_sandbox.hpp"
#include "support/sim_process.hpp"

namespace brevik::bundle::e2e {

namespace fs = std::filesystem;
using sandbox::NodeSandbox;

inline std::string b64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The node names, in the order of the sandboxes.
inline std::string nodeName(size_t i) { return i == 0 ? "logs-cp-1" : "logs-md-" + std::to_string(i); }
inline std::string vmId(size_t i) { return "vm-" + nodeName(i); }

// The cluster "logs" in ns1: its node credentials and one VirtualMachine per node address.
inline std::string seed(const std::vector<std::string>& addresses, const std::string& key,
                        const std::string& password) {
  std::string s =
      "apiVersion: v1\nkind: Namespace\nmetadata: {name: ns1}\n---\n"
      "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata: {name: logs, namespace: ns1}\n"
      "spec: {paused: false}\nstatus: {phase: Provisioned}\n---\n"
      "apiVersion: run.kestrel.orvane.com/v1alpha3\nkind: OSImage\nmetadata: {name: ubuntu-2204}\n"
      "spec: {os: {name: ubuntu, type: Linux}}\n---\n"
      "apiVersion: v1\nkind: Secret\nmetadata: {name: logs-ssh-password, namespace: ns1}\n"
      "data: {ssh-passwordkey: " + b64(password) + "}\n---\n"
      "apiVersion: v1\nkind: Secret\nmetadata: {name: logs-ssh, namespace: ns1}\n"
      "data: {ssh-privatekey: " + b64(key) + "}\n";
  for (size_t i = 0; i < addresses.size(); ++i) {
    const bool cp = i == 0;
    s += "---\napiVersion: vmoperator.orvane.com/v1alpha2\nkind: VirtualMachine\n"
         "metadata:\n  name: " + nodeName(i) + "\n  namespace: ns1\n  labels:\n"
         "    capald.orvane.com/cluster.name: logs\n" +
         (cp ? "    capald.orvane.com/cluster.role: controlplane\n" : "") +
         "spec: {imageName: ubuntu-2204}\nstatus:\n  powerState: poweredOn\n  uniqueID: " + vmId(i) +
         "\n  network: {primaryIP4: " + addresses[i] + "}\n  conditions:\n"
         "  - {type: VirtualMachineToolsRunning, status: \"True\"}\n  - {type: Ready, status: \"True\"}\n";
  }
  return s;
}

struct BundleEnv {
  std::vector<std::unique_ptr<NodeSandbox>> nodes;
  std::unique_ptr<simtest::TempDir> work;
  std::unique_ptr<simtest::SimProcess> sim;

  // Starts the nodes with `nodePassword` and the Supervisor simulator; failures are test
  // failures (the caller checks ready()).
  void start(const std::string& nodePassword) {
    for (int i = 0; i < 3; ++i) {
      auto node = NodeSandbox::start({.password = nodePassword});
      ASSERT_TRUE(node) << node.error().message();
      nodes.push_back(std::move(*node));
    }
    auto key = NodeSandbox::generateKeyPair();
    ASSERT_TRUE(key) << key.error().message();
    work = std::make_unique<simtest::TempDir>();
    std::vector<std::string> addresses;
    for (auto& n : nodes) addresses.push_back(n->address());
    const fs::path seedPath = work->path() / "seed.yaml";
    std::ofstream(seedPath) << seed(addresses, key->privateKey, nodePassword);
    sim = std::make_unique<simtest::SimProcess>(std::vector<std::string>{"--seed", seedPath.string()});
    ASSERT_TRUE(sim->ready());
    // The control plane's admin kubeconfig points at a real API server: the simulator.
    ASSERT_TRUE(nodes[0]->writeFile("/home/orvane-system-user/.kube/config",
                                    simtest::readFile(sim->dir() / "kubeconfig"), 0600));
    // kubectl keeps its discovery cache next to it: the folder belongs to the node user.
    const std::string kubeDir = nodes[0]->hostPath("/home/orvane-system-user/.kube");
    const std::string home = nodes[0]->hostPath("/home/orvane-system-user");
    struct stat owner {};
    ASSERT_EQ(::stat(home.c_str(), &owner), 0);
    ASSERT_EQ(::chown(kubeDir.c_str(), owner.st_uid, owner.st_gid), 0);
  }
  bool ready() const { return sim && sim->ready() && nodes.size() == 3; }
  void stop() {
    sim.reset();
    nodes.clear();
    work.reset();
  }

  // The run's archive in `out` (empty when there is none).
  static fs::path archiveOf(const fs::path& out) {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().string().ends_with("-support-bundle.tar.gz")) return e.path();
    }
    return {};
  }
  static std::string runLog(const fs::path& out) {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".log") return simtest::readFile(e.path());
    }
    return "";
  }
  // The archive's entry names, sorted.
  std::vector<std::string> tarList(const fs::path& archive) const {
    auto r = simtest::run({"tar", "-tzf", archive.string()}, work->path());
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) names.push_back(l);
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Every node and the control-plane dump: what a complete bundle of the cluster holds.
inline const std::vector<std::string> kWholeBundle = {"kubectl-output.tar.gz", "logs-cp-1.tar.gz",
                                                      "logs-md-1.tar.gz", "logs-md-2.tar.gz",
                                                      "tools-output.tar.gz"};

}  // namespace brevik::bundle::e2e
