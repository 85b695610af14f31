// The client against the management-server simulator (tools/mgmt-sim): sessions and the
// keep-alive, faults with their types, SSO administration, roles and permissions, and a guest
// round trip on a node sandbox. Every test traces its calls and checks the traces.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bundle/node_sandbox.hpp"
#include "mgmt/api.hpp"
#include "mgmt/https.hpp"
#include "support/mgmt_sim.hpp"
#include "trace_check.hpp"

namespace brevik::mgmt {
namespace {

using mgmtsimtest::MgmtSim;
using namespace std::chrono_literals;

constexpr const char* kAdmin = "administrator@corp.local";
constexpr const char* kGuestUser = "orvane-system-user";
constexpr const char* kGuestPassword = "Node-pw-7!";

// A client of the simulator that traces into a folder of its own.
struct Client {
  mgmttest::TempDir traces;
  std::unique_ptr<Api> api;

  explicit Client(const MgmtSim& sim) {
    auto made =
        newHttpsApi({.address = mgmtsimtest::trimmed(mgmtsimtest::slurp(sim.dir() / "address")),
                     .caFile = (sim.dir() / "ca.crt").string(),
                     .traceDir = traces.path().string()});
    EXPECT_TRUE(made) << made.error().message();
    if (made) api = std::move(*made);
  }
  Api* operator->() const { return api.get(); }
};

int callCount(MgmtSim& sim, const std::string& operation) {
  return sim.call("GET", "/sim/calls?operation=" + operation).body.value("count", -1);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       !done() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Login and logout, a session kept alive past its idle time, one that idled out and is logged
// in again by the keep-alive, and faults that keep their type through wraps.
TEST(SimClient, SessionsKeepAliveAndFaults) {
  MgmtSim sim({"--session-idle", "2s"});
  ASSERT_TRUE(sim.ready());
  const std::string password = sim.adminPassword();
  Client client(sim);
  ASSERT_TRUE(client.api);

  auto wrong = client->login(kAdmin, "Not-the-pw-1!");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(faultType(wrong.error().wrap("logging in")), kFaultInvalidLogin);
  EXPECT_TRUE(wrong.error().message().starts_with("ServerFaultCode: ")) << wrong.error().message();
  EXPECT_EQ(wrong.error().message().find("Not-the-pw-1!"), std::string::npos);

  ASSERT_TRUE(client->login(kAdmin, password));
  auto roles = client->roleList();
  ASSERT_TRUE(roles) << roles.error().message();
  auto admin = std::find_if(roles->begin(), roles->end(), [](const Role& r) { return r.id == -1; });
  ASSERT_NE(admin, roles->end());
  EXPECT_FALSE(admin->privileges.empty());

  // Touched every 500 ms, the session outlives its 2-second idle time with one login.
  client->startKeepAlive(500ms);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(client->roleList());
  EXPECT_EQ(callCount(sim, "Login"), 2);  // the wrong one and this
  EXPECT_GE(callCount(sim, "KeepAlive"), 3);

  // A second client's session idles out; its keep-alive logs in again.
  Client other(sim);
  ASSERT_TRUE(other.api);
  ASSERT_TRUE(other->login(kAdmin, password));
  std::this_thread::sleep_for(2500ms);
  auto expired = other->roleList();
  ASSERT_FALSE(expired);
  EXPECT_EQ(faultType(expired.error()), kFaultNotAuthenticated);
  other->startKeepAlive(100ms);
  ASSERT_TRUE(waitFor([&] { return callCount(sim, "Login") == 4; }));
  ASSERT_TRUE(waitFor([&] { return bool(other->roleList()); }));

  // Faults by type, known or not, through any wrapping; a dropped connection has none (every
  // time: a connection that dies before any answer is tried again once, on a new one).
  for (std::string rule : {"op=RoleList,kind=TaskInProgress,count=1",
                           "op=RoleList,type=BrandNewFault,status=500,message=Try later, maybe",
                           "op=RoleList,kind=transport"}) {
    ASSERT_EQ(sim.call("POST", "/sim/faults", {{"spec", rule}}).status, 201);
    auto faulted = client->roleList();
    ASSERT_FALSE(faulted) << rule;
    Error wrapped = faulted.error().wrap("listing roles").wrap("preparing node access");
    ASSERT_EQ(sim.call("DELETE", "/sim/faults").status, 204);
    if (rule.find("TaskInProgress") != std::string::npos) {
      EXPECT_EQ(faultType(wrapped), kFaultTaskInProgress);
    } else if (rule.find("BrandNewFault") != std::string::npos) {
      EXPECT_EQ(faultType(wrapped), "BrandNewFault");
      EXPECT_EQ(faulted.error().message(), "ServerFaultCode: Try later, maybe");
    } else {
      EXPECT_EQ(faultType(wrapped), "") << wrapped.message();
    }
  }

  // One client serves several node workers at once while it logs in again.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        if (w == 0 ? !client->login(kAdmin, password) : !client->roleList()) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);

  // Logout ends the session on the server and the keep-alive with it, at once.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->logout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(other->logout());
  auto after = client->roleList();
  ASSERT_FALSE(after);
  EXPECT_EQ(faultType(after.error()), kFaultNotAuthenticated);
  const int touches = callCount(sim, "KeepAlive");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(callCount(sim, "KeepAlive"), touches);
  // The sessions of the logins above that were replaced idle out.
  EXPECT_TRUE(waitFor([&] { return sim.call("GET", "/sim/state").body["sessions"] == 0; }));

  // A keep-alive with a long interval does not hold up the client's end.
  ASSERT_TRUE(other->login(kAdmin, password));
  other->startKeepAlive(1h);
  start = std::chrono::steady_clock::now();
  other.api.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  mgmttest::expectCleanTraces(client.traces.path(), {password, "Not-the-pw-1!"});
  mgmttest::expectCleanTraces(other.traces.path(), {password});
}

// SSO administration with a token, the password policy, person users and groups; roles and
// permissions of the authorization manager.
TEST(SimClient, SsoUsersRolesAndPermissions) {
  MgmtSim sim;
  ASSERT_TRUE(sim.ready());
  const std::string password = sim.adminPassword();
  Client client(sim);
  ASSERT_TRUE(client.api);
  ASSERT_TRUE(client->login(kAdmin, password));

  auto token = client->issueToken(kAdmin, password);
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_TRUE(client->ssoLogin(*token));
  auto policy = client->passwordPolicy();
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(*policy, (PasswordPolicy{8, 20, 2, 1, 1, 1, 1, 2}));

  const PersonDetails details{"Bundle", "Collector", "svc@corp.local", "support bundles"};
  auto weak = client->createPersonUser("svc-bundle", details, "weak");
  ASSERT_FALSE(weak);
  EXPECT_EQ(faultType(weak.error()), kFaultInvalidPassword);
  EXPECT_NE(weak.error().message().find("password"), std::string::npos);
  EXPECT_NE(weak.error().message().find("policy"), std::string::npos);
  const std::string userPassword = "Svc-pass1!x";
  ASSERT_TRUE(client->createPersonUser("svc-bundle", details, userPassword));
  auto again = client->createPersonUser("svc-bundle", details, userPassword);
  ASSERT_FALSE(again);
  EXPECT_EQ(faultType(again.error()), kFaultAlreadyExists);
  EXPECT_NE(again.error().message().find("already exists"), std::string::npos);
  auto user = client->findPersonUser("svc-bundle");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->name, "svc-bundle");
  EXPECT_EQ(user->domain, "corp.local");
  ASSERT_TRUE(client->addUsersToGroup("ServiceProviderUsers", {*user}));
  auto state = sim.call("GET", "/sim/state").body;
  EXPECT_NE(state["groups"]["ServiceProviderUsers"].dump().find("svc-bundle"), std::string::npos)
      << state["groups"];

  // Only administrators administer SSO.
  Client svc(sim);
  ASSERT_TRUE(svc.api);
  auto svcToken = svc->issueToken("svc-bundle@corp.local", userPassword);
  ASSERT_TRUE(svcToken) << svcToken.error().message();
  auto refused = svc->ssoLogin(*svcToken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(faultType(refused.error()), kFaultNoPermission);
  auto forged = svc->ssoLogin(*svcToken + "x");
  ASSERT_FALSE(forged);
  EXPECT_EQ(faultType(forged.error()), kFaultInvalidLogin);

  auto roleId = client->addRole("bundle-collector", {"VirtualMachine.GuestOperations.Execute",
                                                     "VirtualMachine.GuestOperations.Query",
                                                     "VirtualMachine.GuestOperations.Modify"});
  ASSERT_TRUE(roleId) << roleId.error().message();
  EXPECT_GE(*roleId, 100);
  auto roles = client->roleList();
  ASSERT_TRUE(roles);
  auto role =
      std::find_if(roles->begin(), roles->end(), [&](const Role& r) { return r.id == *roleId; });
  ASSERT_NE(role, roles->end());
  EXPECT_EQ(role->name, "bundle-collector");
  EXPECT_EQ(role->privileges.size(), 3u);

  const std::string principal = "svc-bundle@corp.local";
  ASSERT_TRUE(client->setEntityPermissions(
      std::string(kRootFolder), {{.principal = principal, .roleId = *roleId, .propagate = true}}));
  EXPECT_EQ(sim.call("GET", "/sim/state").body["permissions"].size(), 2u);
  auto inUse = client->removeRole(*roleId, true);
  ASSERT_FALSE(inUse);
  EXPECT_EQ(faultType(inUse.error()), kFaultInvalidState);
  ASSERT_TRUE(client->removeEntityPermission(std::string(kRootFolder), principal, false));
  auto missing = client->removeEntityPermission(std::string(kRootFolder), principal, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(faultType(missing.error()), kFaultNotFound);
  EXPECT_NE(missing.error().message().find("The object or item referred to could not be found"),
            std::string::npos);
  ASSERT_TRUE(client->removeRole(*roleId, false));

  ASSERT_TRUE(client->deletePrincipal("svc-bundle"));
  auto gone = client->findPersonUser("svc-bundle");
  ASSERT_FALSE(gone);
  EXPECT_EQ(faultType(gone.error()), kFaultNotFound);
  ASSERT_TRUE(client->logout());

  for (const auto* c : {&client, &svc}) {
    mgmttest::expectCleanTraces(c->traces.path(), {password, userPassword, *token, *svcToken});
  }
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char('A' + (i * 31 + i / 65536) % 58);
  return s;
}

Result<std::string> readAll(ByteStream& stream) {
  std::string out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    size_t n = BREVIK_TRY(stream.read(buffer.data(), buffer.size()));
    if (n == 0) return out;
    out.append(buffer.data(), n);
  }
}

// Polls the guest's process list until `pid` has ended (at most 20 seconds).
Result<GuestProcessInfo> waitForExit(Api& api, const GuestAuth& auth, int64_t pid) {
  for (int i = 0; i < 400; ++i) {
    auto list = BREVIK_TRY(api.listProcesses("vm-1", auth, {pid}));
    if (!list.empty() && list[0].endTime) return list[0];
    std::this_thread::sleep_for(50ms);
  }
  return fail("the guest program did not end");
}

// A collector's round trip on a real node: upload a script, run it, wait for it, download what
// it made (also several downloads at once, through one client), move and delete files.
TEST(SimClient, GuestRoundTripOnNode) {
  if (auto why = sandbox::NodeSandbox::unavailable()) GTEST_SKIP() << *why;
  MgmtSim sim;
  ASSERT_TRUE(sim.ready());
  auto node = sandbox::NodeSandbox::start({.password = kGuestPassword});
  ASSERT_TRUE(node) << node.error().message();
  // hostPath() is /proc/<pid>/root/...: the PID the simulator acts through.
  const std::string root = (*node)->hostPath("/");
  const int pid = std::stoi(root.substr(6, root.find('/', 6) - 6));
  ASSERT_EQ(sim.call("POST", "/sim/vms", {{"id", "vm-1"}, {"pid", pid}}).status, 201);
  const std::string password = sim.adminPassword();
  Client client(sim);
  ASSERT_TRUE(client.api);
  ASSERT_TRUE(client->login(kAdmin, password));
  const GuestAuth guest{kGuestUser, kGuestPassword};

  const std::string script =
      "#!/bin/sh\nset -e\nmkdir -p /tmp/out\necho \"$1\" > /tmp/out/hello.txt\nexit \"$2\"\n";
  auto url = client->initiateFileTransferToGuest(
      "vm-1", guest, "/tmp/collect.sh", {.posixPermissions = 0755}, int64_t(script.size()), true);
  ASSERT_TRUE(url) << url.error().message();
  auto resolved = client->resolveTransferUrl(*url);
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_TRUE(client->putTransfer(*resolved, script));
  EXPECT_EQ(mgmttest::readFile((*node)->hostPath("/tmp/collect.sh")), script);

  auto started = client->startProgram("vm-1", guest,
                                      {.programPath = "/tmp/collect.sh",
                                       .arguments = "'hello node' 3",
                                       .workingDirectory = "/tmp"});
  ASSERT_TRUE(started) << started.error().message();
  auto ended = waitForExit(*client.api, guest, *started);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->exitCode, 3);
  EXPECT_EQ(ended->pid, *started);

  auto info = client->initiateFileTransferFromGuest("vm-1", guest, "/tmp/out/hello.txt");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, 11);
  auto from = client->resolveTransferUrl(info->url);
  ASSERT_TRUE(from) << from.error().message();
  auto small = client->getTransfer(*from);
  ASSERT_TRUE(small) << small.error().message();
  auto hello = readAll(**small);
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(*hello, "hello node\n");

  // A large file, three times at once through the one client.
  const std::string big = pattern(12 << 20);
  ASSERT_TRUE((*node)->writeFile("/tmp/out/big.bin", big, 0644));
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      auto from = client->initiateFileTransferFromGuest("vm-1", guest, "/tmp/out/big.bin");
      if (!from || from->size != int64_t(big.size())) return;
      auto where = client->resolveTransferUrl(from->url);
      if (!where) return;
      auto stream = client->getTransfer(*where);
      if (!stream) return;
      auto body = readAll(**stream);
      if (body && *body == big) ++good;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(good, 3);

  ASSERT_TRUE(client->moveFile("vm-1", guest, "/tmp/out/hello.txt", "/tmp/out/moved.txt", false));
  EXPECT_EQ(mgmttest::readFile((*node)->hostPath("/tmp/out/moved.txt")), "hello node\n");
  ASSERT_TRUE(client->deleteFile("vm-1", guest, "/tmp/out/moved.txt"));
  auto deleted = client->initiateFileTransferFromGuest("vm-1", guest, "/tmp/out/moved.txt");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(faultType(deleted.error()), kFaultFileNotFound);

  auto badGuest =
      client->startProgram("vm-1", {kGuestUser, "Wrong-guest-pw1"}, {.programPath = "/bin/true"});
  ASSERT_FALSE(badGuest);
  EXPECT_EQ(faultType(badGuest.error()), kFaultGuestAuth);
  EXPECT_EQ(badGuest.error().message().find("Wrong-guest-pw1"), std::string::npos);
  ASSERT_TRUE(client->logout());

  // The traces hold sizes of the transfers, never their bodies, nor any password.
  mgmttest::expectCleanTraces(client.traces.path(), {password, kGuestPassword, "Wrong-guest-pw1",
                                                     "mkdir -p /tmp/out", big.substr(0, 64)});
}

}  // namespace
}  // namespace brevik::mgmt
