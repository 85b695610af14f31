// The management-server simulator as its clients see it: the executable over HTTPS, driven by a
// raw HTTPS client, its guest operations acting on real node sandboxes (which need root; the
// tests that use them skip themselves otherwise).
#include "support/mgmt_sim.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bundle/node_sandbox.hpp"
#include "sso.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using mgmtsimtest::Answer;
using mgmtsimtest::MgmtSim;
using mgmtsimtest::slurp;
using mgmtsimtest::trimmed;

// The sandbox is started with a password alone, so this name has to be that of the account it sets
// up. The tests also build the account's home folder path from it.
constexpr const char* kNodeUser = "orvane-system-user";
constexpr const char* kNodePassword = "Node-pw-7!";

// Guest operations carry these credentials in the request body, apart from the session header that
// identifies the caller to the server. Passing another password gives a caller who is logged in
// but refused by the guest.
Json guestAuth(const std::string& password = kNodePassword) {
  return {{"username", kNodeUser}, {"password", password}};
}

// A node sandbox registered as vm-1 of a running simulator.
struct Node {
  // Stays null when the sandbox did not start, so each test asserts on it before using the node.
  std::unique_ptr<brevik::sandbox::NodeSandbox> sandbox;
  pid_t pid = 0;  // the sandbox process, as the host sees it

  // Gives the reason why sandboxes cannot run here, or nothing when they can. Tests ask this
  // before they start a simulator and skip with that reason.
  static std::optional<std::string> unavailable() {
    return brevik::sandbox::NodeSandbox::unavailable();
  }
  // Needs a running simulator, since it registers the sandbox there as vm-1. Failures are reported
  // with EXPECT, as a constructor cannot hold gtest's fatal assertions, and the test has to check
  // sandbox afterwards.
  explicit Node(MgmtSim& sim) {
    auto started = brevik::sandbox::NodeSandbox::start({.password = kNodePassword});
    // The streamed text is evaluated only when the check fails, so error() is not read on a
    // successful start.
    EXPECT_TRUE(started.has_value()) << started.error().message();
    if (!started) return;
    sandbox = std::move(*started);
    // hostPath() is /proc/<pid>/root/...: the PID the simulator needs.
    std::string p = sandbox->hostPath("/");
    // "/proc/" is 6 characters long. For "/proc/4242/root/" the next slash is at 10, so substr(6,
    // 4) gives "4242".
    pid = std::stoi(p.substr(6, p.find('/', 6) - 6));
    Answer a = sim.call("POST", "/sim/vms", {{"id", "vm-1"}, {"pid", pid}});
    EXPECT_EQ(a.status, 201) << a;
  }
  // The guest user's ID as the host sees it, taken from the owner of the home folder. If stat
  // fails, the zeroed struct gives 0, which the upload test rules out by requiring a non-zero
  // owner.
  uid_t uid() const {
    struct stat st {};
    ::stat(sandbox->hostPath(std::string("/home/") + kNodeUser).c_str(), &st);
    return st.st_uid;
  }
};

// Polls the process list until `pid` has ended (at most 20 seconds); its entry.
Json waitForEnd(MgmtSim& sim, const httplib::Headers& session, int64_t pid) {
  // Holds the last entry seen. After a timeout it comes back without endTime, and after an empty
  // list as null, so callers have to check for the end themselves.
  Json entry;
  for (int i = 0; i < 400; ++i) {
    Answer list = sim.call("POST", "/sdk/vm/vm-1/guest/processes/list",
                           {{"auth", guestAuth()}, {"pids", {pid}}}, session);
    EXPECT_EQ(list.status, 200) << list;
    // An error answer will not turn into an ended process, so polling stops instead of using up
    // the 20 seconds.
    if (list.status != 200) break;
    entry = list.body["processes"].empty() ? Json() : list.body["processes"][0];
    if (entry.contains("endTime")) break;
    std::this_thread::sleep_for(50ms);
  }
  return entry;
}

// ---------------------------------------------------------------------------------------------

TEST(MgmtSimTest, StartsWithItsFilesAndAGeneratedAdministratorPassword) {
  // Two ways to get the administrator password: generated and written to a file for the operator,
  // or read from a file the operator names.
  MgmtSim sim;
  ASSERT_TRUE(sim.ready());
  struct stat st {};
  ASSERT_EQ(::stat((sim.dir() / "admin-password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string password = sim.adminPassword();
  // The default policy allows at most 20 characters, so the generated password has between 16 and
  // 20 and has to satisfy the other rules as well.
  EXPECT_GE(password.size(), 16u);
  EXPECT_FALSE(mgmtsim::policyViolation(mgmtsim::PasswordPolicy{}, password).has_value());
  EXPECT_NE(slurp(sim.dir() / "ca.crt").find("BEGIN CERTIFICATE"), std::string::npos);

  // Given a password file, it writes none: the operator knows it.
  MgmtSim given({"--admin", "root@vsite.test", "--admin-password-file", "/dev/null"});
  EXPECT_FALSE(given.ready());  // an empty password is refused
  std::string file = (fs::temp_directory_path() / "mgmtsim-test-admin-pw").string();
  // The file ends with a newline, while the login below uses the password without it, so the line
  // end must not become part of the password.
  std::ofstream(file) << "Given-pw-1\n";
  MgmtSim named({"--admin", "root@vsite.test", "--admin-password-file", file});
  ::unlink(file.c_str());
  // Checked after the file is removed, so a failed start leaves no password file behind.
  ASSERT_TRUE(named.ready());
  EXPECT_FALSE(fs::exists(named.dir() / "admin-password"));
  EXPECT_EQ(named
                .call("POST", "/sdk/session",
                      {{"userName", "root@vsite.test"}, {"password", "Given-pw-1"}})
                .status,
            200);
  EXPECT_EQ(named.stop(), 0);
}

// The waits are chosen around the idle time of 4 seconds: 2 seconds is well within it and 5 is
// past it. Shorter waits would make the result depend on the speed of the machine.
TEST(MgmtSimTest, SessionsExpireUnlessUsedAndKeepAliveRestartsTheIdleTime) {
  MgmtSim sim({"--session-idle", "4s"});
  ASSERT_TRUE(sim.ready());
  std::string password = sim.adminPassword();

  Answer bad = sim.call("POST", "/sdk/session",
                        {{"userName", "administrator@corp.local"}, {"password", "nope"}});
  // 401 has two meanings here: InvalidLogin for a wrong password, and NotAuthenticated for a call
  // without a valid session.
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.faultType(), "InvalidLogin");
  EXPECT_EQ(sim.call("GET", "/sdk/session").faultType(), "NotAuthenticated");

  Answer login =
      sim.call("POST", "/sdk/session", {{"userName", "administrator"}, {"password", password}});
  ASSERT_EQ(login.status, 200) << login;
  // The login gave the name without a domain; the answer shows the full name that the server
  // completed.
  EXPECT_EQ(login.body["userName"], "administrator@corp.local");
  std::string id = login.body["sessionId"];
  httplib::Headers session = {{"X-Mgmt-Session", id}};

  // Used every 2 seconds, it outlives its 4-second idle time...
  for (int i = 0; i < 2; ++i) {
    // The second call comes at least 4 seconds after the login, so it succeeds only if the first
    // one restarted the idle time.
    std::this_thread::sleep_for(2s);
    Answer alive = sim.call("GET", "/sdk/session", nullptr, session);
    EXPECT_EQ(alive.status, 200) << alive;
    EXPECT_EQ(alive.body["userName"], "administrator@corp.local");
  }
  // The control calls under /sim need no session. The count of 1 also shows that the failed login
  // left no session behind.
  EXPECT_EQ(sim.call("GET", "/sim/state").body["sessions"], 1);
  // ...and left alone, it ends.
  std::this_thread::sleep_for(5s);
  Answer expired = sim.call("GET", "/sdk/roles", nullptr, session);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.faultType(), "NotAuthenticated");
  // The expired session is gone from the state, not merely refused.
  EXPECT_EQ(sim.call("GET", "/sim/state").body["sessions"], 0);

  // Logout ends a session at once.
  session = sim.login("administrator@corp.local", password);
  // The session was just opened, so the refusal that follows comes from the logout and not from
  // the idle time.
  EXPECT_EQ(sim.call("DELETE", "/sdk/session", nullptr, session).status, 204);
  EXPECT_EQ(sim.call("GET", "/sdk/session", nullptr, session).faultType(), "NotAuthenticated");

  // The log names every call and none of the secrets.
  std::string log = sim.requestLog();
  EXPECT_NE(log.find(R"("operation":"KeepAlive")"), std::string::npos) << log;
  // Three things must not show up: the real password, the session ID, which would be enough to act
  // as the user, and the wrong password from the first attempt.
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(id), std::string::npos);
  EXPECT_EQ(log.find("nope"), std::string::npos);
}

TEST(MgmtSimTest, PasswordPolicyRules) {
  mgmtsim::PasswordPolicy policy;  // 8-20, 2 letters, 1 upper, 1 lower, 1 digit, 1 special, 2 same
  // Each refused password is meant to break one rule. "Abcde1!" has 7 characters where 8 are
  // needed, and the long one has 22 where 20 are allowed. "Abbcd1!x" passes with two equal letters
  // in a row, while three in "Abbbcd1!" are too many.
  struct Case {
    const char* password;
    bool ok;
  } cases[] = {
      {"Abcdef1!", true},
      {"Abcde1!", false},   // too short
      {"abcdef1!", false},  // no uppercase
      {"ABCDEF1!", false},  // no lowercase
      {"Abcdefg!", false},  // no digit
      {"Abcdefg1", false},  // no special character
      {"Abbbcd1!", false},  // three alike in a row
      {"Abbcd1!x", true},
      {"Abcdef1!~", false},               // '~' is no special character
      {"Abcdefghij1!Abcdefghij", false},  // too long
  };
  for (const auto& c : cases)
    EXPECT_EQ(!mgmtsim::policyViolation(policy, c.password).has_value(), c.ok) << c.password;
  EXPECT_FALSE(mgmtsim::policyFromSpec("minLength=30").has_value());  // beyond maxLength
  // A misspelled setting is an error rather than being ignored, so a typing mistake cannot leave
  // the default in force unnoticed.
  EXPECT_FALSE(mgmtsim::policyFromSpec("minLenght=3").has_value());
  auto custom = mgmtsim::policyFromSpec("minLength=12,minSpecialCharCount=2");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->minLength, 12);
  // Settings the spec does not name keep their defaults, here the maximum of 20.
  EXPECT_EQ(custom->maxLength, 20);
}

// Follows one service user through its life: refused by the policy, created, put in a group, kept
// out of the administration, and deleted. The raised minSpecialCharCount decides which password
// passes.
TEST(MgmtSimTest, SsoAdministrationForAdministratorsOnly) {
  MgmtSim sim({"--password-policy", "minSpecialCharCount=2"});
  ASSERT_TRUE(sim.ready());
  std::string adminPassword = sim.adminPassword();
  // A token the server did not issue is a failed login. Further down, a genuine token of an
  // ordinary user is refused with NoPermission instead.
  EXPECT_EQ(sim.call("POST", "/sso/login", {{"token", "forged.token"}}).faultType(),
            "InvalidLogin");
  auto sso = sim.ssoLogin("administrator@corp.local", adminPassword);

  Answer policy = sim.call("GET", "/sso/password-policy", nullptr, sso);
  ASSERT_EQ(policy.status, 200) << policy;
  // The whole policy is compared: only the value given on the command line differs from the
  // defaults.
  EXPECT_EQ(policy.body, Json::parse(R"({"minLength": 8, "maxLength": 20, "minAlphabeticCount": 2,
      "minUppercaseCount": 1, "minLowercaseCount": 1, "minNumericCount": 1,
      "minSpecialCharCount": 2, "maxIdenticalAdjacentCharacters": 2})"));

  // "Weak-pass1" meets the other rules, but the hyphen is its only special character and the
  // policy asks for two.
  Json user = {{"name", "svc-bundle"},
               {"details",
                {{"firstName", "Support"},
                 {"lastName", "Bundle"},
                 {"emailAddress", ""},
                 {"description", "x"}}},
               {"password", "Weak-pass1"}};
  Answer weak = sim.call("POST", "/sso/person-users", user, sso);
  EXPECT_EQ(weak.status, 400) << weak;
  EXPECT_EQ(weak.faultType(), "InvalidPassword");
  EXPECT_NE(weak.faultMessage().find("password"), std::string::npos);
  EXPECT_NE(weak.faultMessage().find("policy"), std::string::npos);

  // The exclamation mark is the second special character, which makes this one acceptable. It has
  // 13 characters, which matters for the policy change below.
  user["password"] = "Strong-pass1!";
  EXPECT_EQ(sim.call("POST", "/sso/person-users", user, sso).status, 201);
  Answer again = sim.call("POST", "/sso/person-users", user, sso);
  EXPECT_EQ(again.faultType(), "AlreadyExists");
  EXPECT_NE(again.faultMessage().find("already exists"), std::string::npos);
  Answer found = sim.call("GET", "/sso/person-users/svc-bundle", nullptr, sso);
  // The exact comparison shows that the answer holds the name and domain alone, without details or
  // password.
  EXPECT_EQ(found.body, Json::parse(R"({"name": "svc-bundle", "domain": "corp.local"})"));
  EXPECT_EQ(sim.call("POST", "/sso/groups/ServiceProviderUsers/members",
                     {{"principals", {{{"name", "svc-bundle"}, {"domain", "corp.local"}}}}}, sso)
                .status,
            204);
  EXPECT_EQ(sim.call("POST", "/sso/groups/NoSuchGroup/members",
                     {{"principals", {{{"name", "svc-bundle"}, {"domain", "corp.local"}}}}}, sso)
                .faultType(),
            "NotFound");

  // The new user has a token but is no administrator: no SSO administration for it.
  Answer token = sim.call("POST", "/sts/token",
                          {{"userName", "svc-bundle@corp.local"}, {"password", "Strong-pass1!"}});
  ASSERT_EQ(token.status, 200);
  EXPECT_EQ(sim.call("POST", "/sso/login", {{"token", token.body["token"]}}).faultType(),
            "NoPermission");
  // Without the SSO session header even reading the policy is refused.
  EXPECT_EQ(sim.call("GET", "/sso/password-policy").faultType(), "NotAuthenticated");

  // A control call changes the policy for the next users.
  EXPECT_EQ(sim.call("PUT", "/sim/password-policy", {{"minLength", 14}}).status, 200);
  // The same 13-character password that was accepted before is now one short of the new minimum of
  // 14.
  Json other = {{"name", "svc-other"}, {"details", Json::object()}, {"password", "Strong-pass1!"}};
  EXPECT_EQ(sim.call("POST", "/sso/person-users", other, sso).faultType(), "InvalidPassword");

  // Deleting the user takes its group memberships and sessions with it.
  auto svcSession = sim.login("svc-bundle@corp.local", "Strong-pass1!");
  // svc-bundle has just logged in with its 13-character password, so the new minimum did not lock
  // out an existing user. Deleting it has to end that open session, which is checked three lines
  // down.
  EXPECT_EQ(sim.call("DELETE", "/sso/principals/svc-bundle", nullptr, sso).status, 204);
  EXPECT_EQ(sim.call("GET", "/sso/person-users/svc-bundle", nullptr, sso).faultType(), "NotFound");
  EXPECT_EQ(sim.call("DELETE", "/sso/principals/svc-bundle", nullptr, sso).faultType(), "NotFound");
  EXPECT_EQ(sim.call("GET", "/sdk/session", nullptr, svcSession).faultType(), "NotAuthenticated");
  Json state = sim.call("GET", "/sim/state").body;
  // The group itself stays, with an empty member list.
  EXPECT_EQ(state["groups"]["ServiceProviderUsers"], Json::array());
  // Only the administrator is left: svc-bundle is deleted and svc-other was refused.
  EXPECT_EQ(state["users"].size(), 1u);
  EXPECT_EQ(state.dump().find(adminPassword), std::string::npos);
  EXPECT_EQ(sim.requestLog().find("Strong-pass1!"), std::string::npos);
}

// Faults can be set by flags at the start or by control calls while running. Each may be limited
// by operation, by VM and by a count, and a call that meets a fault is still counted and logged.
TEST(MgmtSimTest, FaultsByOperationFireCountTimesAndCallsAreCounted) {
  MgmtSim sim({"--fault", "op=Login,kind=HostCommunication,count=2", "--fault",
               "op=StartProgram,vm=vm-9,kind=tools-not-running"});
  ASSERT_TRUE(sim.ready());
  Json creds = {{"userName", "administrator@corp.local"}, {"password", sim.adminPassword()}};
  // With count=2 the first two logins fail, and the third gets through with the same credentials.
  for (int i = 0; i < 2; ++i) {
    Answer a = sim.call("POST", "/sdk/session", creds);
    EXPECT_EQ(a.status, 503) << a;
    EXPECT_EQ(a.faultType(), "HostCommunication");
  }
  Answer ok = sim.call("POST", "/sdk/session", creds);
  ASSERT_EQ(ok.status, 200) << ok;
  httplib::Headers session = {{"X-Mgmt-Session", ok.body["sessionId"]}};
  // Three, because the two failed logins count as well.
  EXPECT_EQ(sim.call("GET", "/sim/calls?operation=Login").body["count"], 3);

  // The VM filter: only calls on vm-9 get the fault (vm-1 is not registered: NotFound).
  Json start = {{"auth", guestAuth()}, {"spec", {{"programPath", "/bin/true"}}}};
  // vm-9 is not registered either. That the fault answers instead of NotFound shows that it is
  // applied before the VM is looked up.
  Answer tools = sim.call("POST", "/sdk/vm/vm-9/guest/processes/start", start, session);
  EXPECT_EQ(tools.faultType(), "SystemError");
  EXPECT_NE(tools.faultMessage().find("3016"), std::string::npos) << tools;
  EXPECT_EQ(sim.call("POST", "/sdk/vm/vm-1/guest/processes/start", start, session).faultType(),
            "NotFound");

  // From control calls: the connection closes without an answer, once; a fault of any type.
  EXPECT_EQ(
      sim.call("POST", "/sim/faults", {{"op", "KeepAlive"}, {"kind", "transport"}, {"count", 1}})
          .status,
      201);
  // A fault for an operation that does not exist is refused, since it could never fire.
  EXPECT_EQ(sim.call("POST", "/sim/faults", {{"spec", "op=NoSuchCall,kind=InvalidState"}}).status,
            400);
  EXPECT_EQ(sim.call("POST", "/sim/faults",
                     {{"spec", "op=RoleList,type=GuestComponentsOutOfDate,message=old, too old"}})
                .status,
            201);
  // The transport flag means that the connection ended without any answer, so there is no status
  // to compare. With a count of 1 the next call is served normally.
  EXPECT_TRUE(sim.call("GET", "/sdk/session", nullptr, session).transport);
  EXPECT_EQ(sim.call("GET", "/sdk/session", nullptr, session).status, 200);
  // This fault was given no count, so it goes on firing until the faults are cleared below.
  for (int i = 0; i < 2; ++i) {
    Answer generic = sim.call("GET", "/sdk/roles", nullptr, session);
    EXPECT_EQ(generic.status, 500);
    EXPECT_EQ(generic.faultType(), "GuestComponentsOutOfDate");
    EXPECT_EQ(generic.faultMessage(), "old, too old");  // the message runs to the end
  }
  // Clears the remaining faults at once, including the one set by a flag.
  EXPECT_EQ(sim.call("DELETE", "/sim/faults").status, 204);
  EXPECT_EQ(sim.call("GET", "/sdk/roles", nullptr, session).status, 200);

  Json calls = sim.call("GET", "/sim/calls").body["calls"];
  // Two keep-alive calls: the dropped one and the one answered after it. The two StartProgram
  // calls are those on vm-9 and vm-1.
  EXPECT_EQ(calls["KeepAlive"], 2);
  EXPECT_EQ(calls["StartProgram"], 2);
  EXPECT_NE(sim.requestLog().find(R"("operation":"KeepAlive","path":"/sdk/session","status":0)"),
            std::string::npos)
      << sim.requestLog();
}

// Repeats one and the same start request as the service user while the administrator changes roles
// and permissions around it. What changes between refusal and success is therefore the permission
// alone.
TEST(MgmtSimTest, RolesAndPermissionsGateGuestOperations) {
  if (auto why = Node::unavailable()) GTEST_SKIP() << *why;
  MgmtSim sim;
  ASSERT_TRUE(sim.ready());
  // Declared after the simulator because it registers itself there, and so it is also destroyed
  // first.
  Node node(sim);
  ASSERT_TRUE(node.sandbox);
  auto admin = sim.loginAdmin();
  // A service user, as an earlier run could have left it.
  Answer seeded = sim.call("POST", "/sim/users", {{"name", "svc"}, {"password", "Svc-pass1!"}});
  ASSERT_EQ(seeded.status, 201) << seeded;
  auto svc = sim.login("svc@corp.local", "Svc-pass1!");
  Json start = {{"auth", guestAuth()},
                {"spec", {{"programPath", "/bin/true"}, {"workingDirectory", "/tmp"}}}};
  // Only used to ask for an upload. The request is refused for lack of a privilege, so no bytes
  // are ever sent.
  Json upload = {{"auth", guestAuth()},
                 {"guestFilePath", "/tmp/x"},
                 {"fileAttributes", Json::object()},
                 {"fileSize", 1},
                 {"overwrite", true}};

  Answer refused = sim.call("POST", "/sdk/vm/vm-1/guest/processes/start", start, svc);
  EXPECT_EQ(refused.status, 403) << refused;
  EXPECT_EQ(refused.faultType(), "NoPermission");
  // The message names the missing privilege, which tells the caller what the role has to grant.
  EXPECT_NE(refused.faultMessage().find("VirtualMachine.GuestOperations.Execute"),
            std::string::npos);
  // Only the administrator changes roles and permissions.
  EXPECT_EQ(sim.call("POST", "/sdk/roles", {{"name", "mine"}, {"privileges", Json::array()}}, svc)
                .faultType(),
            "NoPermission");

  // Grants Execute and Query but leaves out Modify, so programs can be started while uploads are
  // still refused.
  Answer role = sim.call(
      "POST", "/sdk/roles",
      {{"name", "bundle-collector"},
       {"privileges",
        {"VirtualMachine.GuestOperations.Execute", "VirtualMachine.GuestOperations.Query"}}},
      admin);
  ASSERT_EQ(role.status, 200) << role;
  int roleId = role.body["id"];
  // Roles made by clients get IDs from 100 upwards.
  EXPECT_GE(roleId, 100);
  EXPECT_EQ(sim.call("POST", "/sdk/roles",
                     {{"name", "bundle-collector"}, {"privileges", Json::array()}}, admin)
                .faultType(),
            "AlreadyExists");
  // The group flag is false because the principal is a user. The same object is sent again below
  // with propagate switched on, then with another role and on another entity.
  Json perm = {
      {"principal", "svc@corp.local"}, {"group", false}, {"roleId", roleId}, {"propagate", false}};
  ASSERT_EQ(sim.call("POST", "/sdk/permissions/group-d1", {{"permissions", {perm}}}, admin).status,
            204);
  // Not propagating, the root folder's permission does not reach the VM.
  EXPECT_EQ(sim.call("POST", "/sdk/vm/vm-1/guest/processes/start", start, svc).faultType(),
            "NoPermission");
  perm["propagate"] = true;
  ASSERT_EQ(sim.call("POST", "/sdk/permissions/group-d1", {{"permissions", {perm}}}, admin).status,
            204);
  // The request that was refused with NoPermission above now starts the program: the permission
  // sits on the folder and reaches the VM by propagating.
  Answer started = sim.call("POST", "/sdk/vm/vm-1/guest/processes/start", start, svc);
  EXPECT_EQ(started.status, 200) << started;
  // The role has no Modify: uploads stay refused.
  Answer noModify = sim.call("POST", "/sdk/vm/vm-1/guest/files/to-guest", upload, svc);
  EXPECT_EQ(noModify.faultType(), "NoPermission");
  EXPECT_NE(noModify.faultMessage().find("VirtualMachine.GuestOperations.Modify"),
            std::string::npos);

  // A role in use is kept unless failIfUsed=false, which takes its permissions along.
  EXPECT_EQ(sim.call("DELETE", "/sdk/roles/" + std::to_string(roleId) + "?failIfUsed=true", nullptr,
                     admin)
                .faultType(),
            "InvalidState");
  // This removes the permission along with the role, which the count of permissions and the
  // refused start below confirm.
  EXPECT_EQ(sim.call("DELETE", "/sdk/roles/" + std::to_string(roleId) + "?failIfUsed=false",
                     nullptr, admin)
                .status,
            204);
  Json state = sim.call("GET", "/sim/state").body;
  EXPECT_EQ(state["permissions"].size(), 1u) << state["permissions"];  // the administrator's
  EXPECT_EQ(sim.call("POST", "/sdk/vm/vm-1/guest/processes/start", start, svc).faultType(),
            "NoPermission");

  // Removing a permission that is not there.
  Answer missing = sim.call(
      "DELETE", "/sdk/permissions/group-d1?principal=svc%40corp.local&group=false", nullptr, admin);
  // The permission has already gone with its role, so the request is well formed but finds
  // nothing. In the query, %40 stands for the @ sign.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.faultType(), "NotFound");
  EXPECT_EQ(missing.faultMessage(), "The object or item referred to could not be found.");

  // A permission on the VM itself works as well, and can be removed.
  role = sim.call("POST", "/sdk/roles",
                  {{"name", "runner"}, {"privileges", {"VirtualMachine.GuestOperations.Execute"}}},
                  admin);
  // Only the role changes; principal and flags stay as they were. The permission is then set on
  // vm-1 itself.
  perm["roleId"] = role.body["id"];
  ASSERT_EQ(sim.call("POST", "/sdk/permissions/vm-1", {{"permissions", {perm}}}, admin).status,
            204);
  EXPECT_EQ(sim.call("POST", "/sdk/vm/vm-1/guest/processes/start", start, svc).status, 200);
  EXPECT_EQ(sim.call("DELETE", "/sdk/permissions/vm-1?principal=svc%40corp.local&group=false",
                     nullptr, admin)
                .status,
            204);
  // Removing the permission takes effect on the very next call, although svc still uses the
  // session it opened at the start.
  EXPECT_EQ(sim.call("POST", "/sdk/vm/vm-1/guest/processes/start", start, svc).faultType(),
            "NoPermission");

  // A stale account seeded whole: user, group, role and its permission on the root folder.
  Answer stale = sim.call(
      "POST", "/sim/users",
      {{"name", "svc-old"},
       {"password", "Old-pass1!"},
       {"groups", {"ServiceProviderUsers"}},
       {"role", {{"name", "old-role"}, {"privileges", {"VirtualMachine.GuestOperations.Execute"}}}},
       {"permission", {{"entity", "group-d1"}, {"propagate", true}}}});
  ASSERT_EQ(stale.status, 201) << stale;
  // The role was created in the same call, and the ID in the answer lets a test refer to it later.
  EXPECT_GE(stale.body["roleId"].get<int>(), 100);
  EXPECT_EQ(sim.call("POST", "/sdk/vm/vm-1/guest/processes/start", start,
                     sim.login("svc-old", "Old-pass1!"))
                .status,
            200);
  // The name alone decides about a duplicate; no password is needed to be told so.
  EXPECT_EQ(sim.call("POST", "/sim/users", {{"name", "svc-old"}}).faultType(), "AlreadyExists");
}

// The steps build on each other: collect.sh is uploaded, moved to the home folder and run there,
// and the out.txt it writes is read and deleted. After each step the test looks into the node
// through hostPath(), so it sees the real files and not just the answers.
TEST(MgmtSimTest, GuestOperationsActInTheNodeAsTheGuestUser) {
  if (auto why = Node::unavailable()) GTEST_SKIP() << *why;
  MgmtSim sim;
  ASSERT_TRUE(sim.ready());
  Node node(sim);
  ASSERT_TRUE(node.sandbox);
  auto session = sim.loginAdmin();
  const std::string vm = "/sdk/vm/vm-1/guest";

  // Upload: the announced permission bits, owned by the guest user.
  std::string content = "#!/bin/sh\necho collected\n";
  Json upload = {{"auth", guestAuth()},
                 {"guestFilePath", "/tmp/collect.sh"},
                 {"fileAttributes", {{"posixPermissions", 0750}}},
                 {"fileSize", content.size()},
                 {"overwrite", false}};
  // An upload takes two calls. This one announces path, size and permissions and returns a URL,
  // and the PUT to that URL brings the bytes.
  Answer to = sim.call("POST", vm + "/files/to-guest", upload, session);
  ASSERT_EQ(to.status, 200) << to;
  std::string url = to.body["url"];
  // The host part is a literal "*", which the client has to replace with the server it is already
  // talking to. transferPath() takes out the part that is needed for that.
  EXPECT_TRUE(url.starts_with("https://*/guestFile?id=")) << url;
  Answer put =
      sim.send("PUT", MgmtSim::transferPath(url), content, "application/octet-stream", session);
  EXPECT_EQ(put.status, 200) << put;
  struct stat st {};
  ASSERT_EQ(::stat(node.sandbox->hostPath("/tmp/collect.sh").c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, node.uid());
  // Root would mean that the file was not handed to the guest user. It would also be the result of
  // a failed stat in uid().
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_EQ(slurp(node.sandbox->hostPath("/tmp/collect.sh")), content);
  // A transfer URL is good once.
  EXPECT_EQ(
      sim.send("PUT", MgmtSim::transferPath(url), content, "application/octet-stream", session)
          .faultType(),
      "NotFound");

  // Not over an existing file without overwrite, and not with another size than announced.
  Answer exists = sim.call("POST", vm + "/files/to-guest", upload, session);
  // The refusal comes with the announcement already, before any bytes are sent.
  EXPECT_NE(exists.faultMessage().find("already exists"), std::string::npos) << exists;
  // The announced size is still that of the script, 25 bytes, while the PUT sends only 3.
  upload["guestFilePath"] = "/tmp/short";
  to = sim.call("POST", vm + "/files/to-guest", upload, session);
  ASSERT_EQ(to.status, 200) << to;
  Answer shortPut = sim.send("PUT", MgmtSim::transferPath(to.body["url"]), "abc",
                             "application/octet-stream", session);
  EXPECT_EQ(shortPut.status, 400) << shortPut;
  // The incomplete upload must not leave a partial file behind.
  EXPECT_FALSE(fs::exists(node.sandbox->hostPath("/tmp/short")));
  // Only where the guest user may write, and only with the right guest password.
  upload["guestFilePath"] = "/etc/collect.sh";
  // The guest user may not write to /etc, and this too is reported when the upload is announced.
  EXPECT_EQ(sim.call("POST", vm + "/files/to-guest", upload, session).faultType(), "SystemError");
  upload["guestFilePath"] = "/tmp/other";
  upload["auth"] = guestAuth("wrong");
  Answer wrong = sim.call("POST", vm + "/files/to-guest", upload, session);
  // A wrong guest password gives 400 with a type of its own. It is not the 401 of an invalid
  // session, for the caller is still logged in to the server.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.faultType(), "InvalidGuestLogin");

  // Move, then run it: a program that writes a file and exits 7.
  Answer moved = sim.call("POST", vm + "/files/move",
                          {{"auth", guestAuth()},
                           {"srcFilePath", "/tmp/collect.sh"},
                           {"dstFilePath", std::string("/home/") + kNodeUser + "/collect.sh"},
                           {"overwrite", false}},
                          session);
  EXPECT_EQ(moved.status, 204) << moved;
  EXPECT_FALSE(fs::exists(node.sandbox->hostPath("/tmp/collect.sh")));
  // The arguments are passed to a shell, so the redirections and the further commands work. The
  // script's line goes into out.txt, then a line with the variable, the user and the shell's
  // process ID is appended. The program path is relative and is found through workingDirectory.
  Answer start =
      sim.call("POST", vm + "/processes/start",
               {{"auth", guestAuth()},
                {"spec",
                 {{"programPath", "./collect.sh"},
                  {"arguments", "> out.txt; echo \"$BUNDLE $(id -un) $$\" >> out.txt; exit 7"},
                  {"workingDirectory", std::string("/home/") + kNodeUser},
                  {"envVariables", {"BUNDLE=b-1"}}}}},
               session);
  ASSERT_EQ(start.status, 200) << start;
  int64_t pid = start.body["pid"];
  Json entry = waitForEnd(sim, session, pid);
  ASSERT_TRUE(entry.contains("endTime")) << entry;
  // The exit code is that of the whole command line: the final exit 7 and not the 0 of the script.
  EXPECT_EQ(entry["exitCode"], 7);
  EXPECT_EQ(entry["pid"], pid);
  EXPECT_FALSE(entry["startTime"].get<std::string>().empty());
  std::string out = slurp(node.sandbox->hostPath(std::string("/home/") + kNodeUser + "/out.txt"));
  // The first line comes from the script. The second shows that the environment variable arrived
  // and that the program ran as the guest user.
  EXPECT_TRUE(out.starts_with(std::string("collected\nb-1 ") + kNodeUser + " ")) << out;
  // In the node's PID namespace its shell has a small number.
  EXPECT_LT(std::stol(out.substr(out.rfind(' ') + 1)), 1000) << out;

  // Download: streamed with its length; a few MiB pass through.
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes. As 251 is odd and does not divide a power of two, a block
  // of such a size that is lost, doubled or swapped would change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(node.sandbox->writeFile("/var/log/big.log", big, 0640).has_value());
  Answer from = sim.call("POST", vm + "/files/from-guest",
                         {{"auth", guestAuth()}, {"guestFilePath", "/var/log/big.log"}}, session);
  ASSERT_EQ(from.status, 200) << from;
  EXPECT_EQ(from.body["size"], big.size());
  Answer got = sim.send("GET", MgmtSim::transferPath(from.body["url"]), "", "", session);
  EXPECT_EQ(got.status, 200);
  // The length is known to the client before the body has arrived, so it can tell a complete
  // download from one that broke off.
  EXPECT_EQ(got.headers.find("Content-Length")->second, std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of binary data.
  EXPECT_TRUE(got.raw == big) << got.raw.size();
  // The guest user's rights: root's files stay closed.
  EXPECT_EQ(sim.call("POST", vm + "/files/from-guest",
                     {{"auth", guestAuth()}, {"guestFilePath", "/etc/shadow"}}, session)
                .faultType(),
            "SystemError");
  // A missing file has its own fault type, so a client can tell it from one it may not read.
  EXPECT_EQ(sim.call("POST", vm + "/files/from-guest",
                     {{"auth", guestAuth()}, {"guestFilePath", "/tmp/none"}}, session)
                .faultType(),
            "FileNotFound");

  Answer deleted = sim.call(
      "POST", vm + "/files/delete",
      {{"auth", guestAuth()}, {"filePath", std::string("/home/") + kNodeUser + "/out.txt"}},
      session);
  EXPECT_EQ(deleted.status, 204) << deleted;
  EXPECT_FALSE(fs::exists(node.sandbox->hostPath(std::string("/home/") + kNodeUser + "/out.txt")));

  // A program still running when the simulator stops is killed with it.
  start = sim.call(
      "POST", vm + "/processes/start",
      {{"auth", guestAuth()}, {"spec", {{"programPath", "/bin/sleep"}, {"arguments", "987"}}}},
      session);
  ASSERT_EQ(start.status, 200) << start;
  // Searches the host's /proc, where processes of the node are visible too. In cmdline each
  // argument ends with a zero byte: 11 bytes for "/bin/sleep" and 4 for "987" make the 15 passed
  // as length. Without that length the string would end at the first zero byte.
  auto sleeping = [] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmdline = slurp(e.path() / "cmdline");
      if (cmdline == std::string("/bin/sleep\0"
                                 "987\0",
                                 15))
        return true;
    }
    return false;
  };
  bool seen = false;
  // The assignment inside the condition is intended: it keeps the last result for the check below.
  // The loop waits up to 200 times 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && !(seen = sleeping()); ++i) std::this_thread::sleep_for(20ms);
  // Without having seen the program run, its absence after the stop would prove nothing.
  EXPECT_TRUE(seen);
  EXPECT_EQ(sim.stop(), 0);
  bool gone = false;
  // The killed process may take a moment to vanish from /proc, so its end is polled in the same
  // way.
  for (int i = 0; i < 200 && !(gone = !sleeping()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone);
}

// A guest program runs under the node's host name, not the machine's: it joins the node's UTS
// namespace, which the sandbox makes for its first process.
TEST(MgmtSimTest, GuestProgramsSeeTheNodesHostName) {
  if (auto why = Node::unavailable()) GTEST_SKIP() << *why;
  MgmtSim sim;
  ASSERT_TRUE(sim.ready());
  Node node(sim);
  ASSERT_TRUE(node.sandbox);
  // The sandbox process's first child, read from the kernel's list of children. If that list is
  // empty or cannot be read, the value stays 0 and the assertion below stops the test.
  pid_t init = 0;
  std::istringstream(slurp("/proc/" + std::to_string(node.pid) + "/task/" +
                           std::to_string(node.pid) + "/children")) >>
      init;
  ASSERT_GT(init, 0);
  // Only a process in a UTS namespace of its own is renamed, never the machine.
  ASSERT_NE(fs::read_symlink("/proc/" + std::to_string(init) + "/ns/uts"),
            fs::read_symlink("/proc/self/ns/uts"));
  // The test's process ID makes the name unlikely to be in use, so finding it in the guest's
  // output means that it came from the node.
  const std::string name = "node-uts-" + std::to_string(::getpid());
  std::string command =
      "nsenter --target " + std::to_string(init) + " --uts hostname " + name + " 2>&1";
  // Fatal, since without the new name the final comparison would say nothing about the namespace.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The zeroed buffer and the size reduced by one keep the text terminated even if the host name
  // had to be cut.
  char machine[256] = {};
  ::gethostname(machine, sizeof machine - 1);
  // If both names were the same, a program running under the machine's name would pass as well.
  ASSERT_NE(name, machine);

  auto session = sim.loginAdmin();
  Answer start = sim.call("POST", "/sdk/vm/vm-1/guest/processes/start",
                          {{"auth", guestAuth()},
                           {"spec", {{"programPath", "/bin/hostname"}, {"arguments", "> /tmp/h"}}}},
                          session);
  ASSERT_EQ(start.status, 200) << start;
  Json entry = waitForEnd(sim, session, start.body["pid"]);
  // A process that has not ended has no exitCode, so the default of -1 makes a timeout fail here
  // instead of passing as success.
  ASSERT_EQ(entry.value("exitCode", -1), 0) << entry;
  // The hostname command ends its output with a newline, which is trimmed before the comparison.
  EXPECT_EQ(trimmed(slurp(node.sandbox->hostPath("/tmp/h"))), name);
}

}  // namespace
