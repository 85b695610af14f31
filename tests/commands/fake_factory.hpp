// A factory for running commands in process: a fixed active context, a recording facade, a fake
// clock and captured streams.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/factory.hpp"
#include "commands/root.hpp"
#include "facade/facade.hpp"
#include "wait/clock.hpp"

namespace brevik::commands::testing {

// What the commands asked of the facade, one line per call, and the answers it gives.
struct FacadeRecord {
  // Kept in call order and compared as a whole vector by the tests, so an extra or missing call
  // fails them too.
  std::vector<std::string> calls;
  std::vector<lifecycle::ClusterInfo> clusters;  // GetClusters' answer
  std::optional<Error> failure;                  // every call fails with it when set
  // Counted apart from calls, because a facade can be made without being asked anything. Zero
  // shows that a command was refused before it got that far.
  int facadesMade = 0;
};

// Every override turns its call into one line and passes it to note, which stores it and decides
// whether the call fails. Methods that return a value give their prepared or empty answer only
// after that.
class FakeFacade final : public facade::BREVIKClient {
 public:
  // The record is shared, not owned, so a test can still read it once the command has destroyed
  // its facade.
  explicit FakeFacade(std::shared_ptr<FacadeRecord> record) : r_(std::move(record)) {}

  // The tests compare these lines as exact strings, so the order and spelling of the fields are
  // part of the contract. Booleans print as true or false.
  Result<void> CreateCluster(const facade::CreateClusterOptions& o) override {
    return note(fmt::format("CreateCluster file={} ns={} yes={}", o.ClusterConfigFile, o.Namespace,
                            o.SkipPrompt));
  }
  // "delete wc-1 -y" in namespace ns1 is recorded as "DeleteCluster name=wc-1 ns=ns1 yes=true".
  Result<void> DeleteCluster(const facade::DeleteClustersOptions& o) override {
    return note(fmt::format("DeleteCluster name={} ns={} yes={}", o.ClusterName, o.Namespace,
                            o.SkipPrompt));
  }
  // The options are left unnamed and only the method's name is recorded. A test can tell that the
  // call was made, but not with which values; the same holds for the other overrides that ignore
  // their arguments.
  Result<void> DeleteMachineDeployment(const facade::DeleteMachineDeploymentOptions&) override {
    return note("DeleteMachineDeployment");
  }
  Result<std::vector<lifecycle::ClusterInfo>> GetClusters(
      const facade::ListBREVIKClustersOptions& o) override {
    // An empty namespace leaves nothing after the equals sign: listing across all namespaces gives
    // "GetClusters ns= all=true".
    BREVIK_CHECK(note(fmt::format("GetClusters ns={} all={}", o.Namespace, o.AllNamespaces)));
    // Returns a copy of the rows, so a second call on the same record gives the same answer.
    return r_->clusters;
  }
  Result<operations::RegionContext> GetCurrentRegionContext() override {
    BREVIK_CHECK(note("GetCurrentRegionContext"));
    return operations::RegionContext{};
  }
  Result<std::vector<Json>> GetMachineDeployments(
      const facade::GetMachineDeploymentOptions&) override {
    BREVIK_CHECK(note("GetMachineDeployments"));
    return std::vector<Json>{};
  }
  Result<void> ScaleCluster(const facade::ScaleClusterOptions& o) override {
    // A count the user did not give shows up as a plain 0: "-w 3 -p np-1" gives "workers=3 cp=0
    // pool=np-1".
    return note(fmt::format("ScaleCluster name={} ns={} workers={} cp={} pool={}", o.ClusterName,
                            o.Namespace, o.WorkerCount, o.ControlPlaneCount, o.NodePoolName));
  }
  Result<void> SetMachineDeployment(const facade::SetMachineDeploymentOptions&) override {
    return note("SetMachineDeployment");
  }
  // The string comes in by mutable reference but is left as it was, so the caller keeps the
  // namespace it passed in.
  Result<void> SetNamespace(std::string&) override { return note("SetNamespace"); }
  Result<void> UpgradeCluster(const facade::UpgradeClusterOptions&) override {
    return note("UpgradeCluster");
  }
  Result<std::string> ChooseUpgradeTarget(const facade::UpgradeTargetOptions&) override {
    BREVIK_CHECK(note("ChooseUpgradeTarget"));
    // A fixed version, whatever the options ask for.
    return std::string("v1.0.0");
  }
  Result<facade::AvailableUpgrades> GetAvailableUpgrades(
      const facade::AvailableUpgradesOptions& o) override {
    BREVIK_CHECK(
        note(fmt::format("GetAvailableUpgrades name={} ns={}", o.ClusterName, o.Namespace)));
    return facade::AvailableUpgrades{};
  }
  Result<facade::DescribeClusterResult> DescribeClusterInfo(const std::string&,
                                                            std::string) override {
    BREVIK_CHECK(note("DescribeClusterInfo"));
    return facade::DescribeClusterResult{};
  }
  Result<facade::DescribeClusterResult> DescribeCluster(
      const facade::DescribeBREVIKClustersOptions&) override {
    BREVIK_CHECK(note("DescribeCluster"));
    return facade::DescribeClusterResult{};
  }
  Result<identity::ClusterSeligaInfo> GetClusterSeligaInfo(const std::string&,
                                                           std::string) override {
    BREVIK_CHECK(note("GetClusterSeligaInfo"));
    return identity::ClusterSeligaInfo{};
  }
  Result<identity::ClusterSeligaInfoForAMBRA> GetClusterSeligaInfoAMBRA(
      const std::string&, const std::string&) override {
    BREVIK_CHECK(note("GetClusterSeligaInfoAMBRA"));
    return identity::ClusterSeligaInfoForAMBRA{};
  }
  Result<void> GetCredentials(const facade::GetWorkloadClusterCredentialsOptions&) override {
    return note("GetCredentials");
  }
  Result<std::vector<inspect::ClusterClassInfo>> GetClusterClasses(const std::string&,
                                                                   bool) override {
    BREVIK_CHECK(note("GetClusterClasses"));
    return std::vector<inspect::ClusterClassInfo>{};
  }
  Result<Json> GetClusterClass(const std::string&, const std::string&) override {
    BREVIK_CHECK(note("GetClusterClass"));
    // An explicit empty object, since a default-made Json would be null.
    return Json::object();
  }
  Result<void> RegisterPellarJwtAuthenticator(
      const identity::RegisterAuthenticatorOptions&) override {
    return note("RegisterPellarJwtAuthenticator");
  }
  Result<std::vector<operations::MachineHealthCheck>> GetMachineHealthCheck(
      const facade::GetMachineHealthCheckOptions&) override {
    BREVIK_CHECK(note("GetMachineHealthCheck"));
    return std::vector<operations::MachineHealthCheck>{};
  }
  Result<void> SetMachineHealthCheck(const facade::SetMachineHealthCheckOptions&) override {
    return note("SetMachineHealthCheck");
  }
  Result<void> DeleteMachineHealthCheck(const facade::DeleteMachineHealthCheckOptions&) override {
    return note("DeleteMachineHealthCheck");
  }

 private:
  // All calls pass through here, which keeps recording and failing the same for each of them.
  Result<void> note(std::string call) {
    // Stored before the failure check, so a failing call still leaves its line. The delete test
    // relies on this when it expects both the recorded call and the error.
    r_->calls.push_back(std::move(call));
    // The error is copied and stays set, so later calls fail with it as well.
    if (r_->failure) return fail(*r_->failure);
    return {};
  }
  std::shared_ptr<FacadeRecord> r_;
};

// Stands in for the outside world of a command. A test fills record or in before the run, the
// command takes its context, facade, clock and streams from here, and the test then reads record,
// out and err. The object must stay alive until those reads are done.
class FakeFactory final : public Factory {
 public:
  explicit FakeFactory(config::Context ctx) : ctx_(std::move(ctx)) {}

  Result<config::Context> ActiveContext() override { return ctx_; }
  Result<std::unique_ptr<facade::BREVIKClient>> NewFacade(const config::Context&) override {
    // Counted on each request, while every facade made here gets the same record. Calls from
    // several facades would therefore end up in one list.
    ++record->facadesMade;
    // Converted to the base pointer first, so that Result is built from exactly the type it holds.
    return std::unique_ptr<facade::BREVIKClient>(std::make_unique<FakeFacade>(record));
  }
  Result<std::shared_ptr<access::Client>> NewSupervisorAccess(const config::Context&,
                                                              access::Options) override {
    // Commands that need direct Supervisor access can only be tested here up to this error.
    return fail("no Supervisor in process");
  }
  wait::Clock& Clock() override { return clock_; }
  std::istream& In() override { return in; }
  std::ostream& Out() override { return out; }
  std::ostream& ErrOut() override { return err; }

  // Created with the factory, so it is never null, and public so that tests can set answers before
  // the run.
  std::shared_ptr<FacadeRecord> record = std::make_shared<FacadeRecord>();
  // Empty unless a test fills it, so a command that reads input meets the end of the stream at
  // once instead of waiting.
  std::istringstream in;
  std::ostringstream out, err;

 private:
  config::Context ctx_;
  wait::FakeClock clock_;
};

}  // namespace brevik::commands::testing
