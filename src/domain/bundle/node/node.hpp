// One cluster node, the same value from discovery to its archive entry, and the dial step that
// turns a node and its credentials into a communicator.
//
//   CommunicatorDialer dial = NewSSHDialer();
//   auto comm = BREVIK_TRY(dial(Node{.id = "vm-1", .address = "10.0.0.5"}, sshAuth));
//
// (Node was formerly four shapes: the parallel maps of ClusterInfo, the collector factory's
// loose arguments, NodeTarget and the SSH transport's SSHNode, which is now made from it.)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bundle/node/communicator.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// Where Windows nodes keep PowerShell.
inline constexpr std::string_view kWindowsPowerShell =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// One virtual machine of the cluster.
struct Node {
  std::string id;        // the VM id
  std::string hostName;  // the VM name, which is the node's host name
  std::string address;   // primary IPv4 address; "" when the VM reports none
  bool windows = false;  // the operating system: Windows, else Linux
  bool controlPlane = false;
};

// Builds (and probes) an SSH communicator for a node: the substitutable dial step.
using CommunicatorDialer =
    std::function<Result<std::unique_ptr<NodeCommunicator>>(const Node& node, const SSHAuth& auth)>;

// Reads an environment variable of the operator's machine (substitutable in tests).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

}  // namespace brevik::bundle
