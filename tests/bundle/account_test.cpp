// The temporary collector account against the in-memory management server (fake_mgmt.hpp):
// creation and its order of calls, password-policy rejections, a stale account from an
// interrupted run, clean-up when a step fails, removal, the sessions, and no secret in any log
// line or error.
#include "bundle/account/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bundle/account/password.hpp"
#include "bundle/node/guestops/guestops.hpp"
#include "fake_mgmt.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeMgmtApi;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both names must equal what bundlerUserName and bundlerRoleName build from cluster "c1" and
// namespace "ns1"; the last test checks this, so a change to the naming scheme has to be made here
// too.
const std::string kAccount = "selvo-support-bundler-user-c1-ns1";
const std::string kRole = "selvo-support-bundler-guestops-role-c1-ns1";
// Person and principal-deletion calls take the bare account name, while permissions, group members
// and logins use this domain form. It is built from kAccount, so it must stay below it: globals in
// one source file are initialised in order.
const std::string kPrincipal = kAccount + "@corp.local";

class AccountTest : public ::testing::Test {
 public:
  void SetUp() override { useApi(std::make_shared<FakeMgmtApi>()); }
  // Puts the fixture back to a known start. Tests that run several cases call SetUp again between
  // them, so anything a case may change, such as the factory, the config or queued faults, has to
  // be reset here. The context is the one thing that stays.
  void useApi(std::shared_ptr<FakeMgmtApi> api) {
    api_ = std::move(api);
    options_.clear();
    sessions_.traceDir = "/var/tmp/traces";
    // Every session gets the same fake, so what the operator creates is visible when the temporary
    // account logs in. The lambda reads api_ when it is called, and a factory replaced by a test
    // is restored by the next SetUp.
    sessions_.newApi = [this](const ApiOptions& o) -> Result<std::shared_ptr<mgmt::Api>> {
      options_.push_back(o);
      return std::shared_ptr<mgmt::Api>(api_);
    };
    // Starting from a new record drops what an earlier case set, such as a wrong password, a CA
    // path or SkipCreateUser.
    cfg_ = BundlerCfg{};
    cfg_.TovIP = "10.0.0.5";
    cfg_.User = FakeMgmtApi::operatorUser;
    cfg_.Password = FakeMgmtApi::operatorPassword;
    cfg_.DomainName = "corp.local";
    cfg_.InsecureFlag = true;
    // The process id keeps test processes that run side by side out of each other's log. The path
    // is chosen once per fixture and reused by later SetUp calls.
    if (logPath_.empty()) {
      logPath_ =
          (fs::temp_directory_path() / ("guestops-account-" + std::to_string(::getpid()) + ".log"))
              .string();
    }
    // Deleting the old file first gives each SetUp an empty log, so a line from an earlier case in
    // the same test cannot satisfy a later check. A file that does not exist is no error for
    // fs::remove.
    fs::remove(logPath_);
    ASSERT_TRUE(log::SetFilePath(logPath_));
  }
  void TearDown() override {
    (void)log::SetFilePath("");
    fs::remove(logPath_);
    // The standard logger outlives the fixture, so its secrets are cleared here and do not carry
    // over into the next test.
    standardLogger().ClearSecrets();
  }
  // Reads the file anew on every call, so tests that keep the text in a variable must call this
  // again after further steps. A file that cannot be opened gives an empty string.
  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The calls made after the first `skip`.
  std::vector<std::string> callsFrom(size_t skip) const {
    auto all = api_->calls();
    // The skip is capped at the list's length: with 9 calls and a skip of 6 the last 3 are
    // returned, and with a skip of 12 the result is empty instead of an iterator past the end.
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(skip, all.size())),
                                    all.end());
  }
  // No password or token the server saw shows in the log or in `texts`.
  void expectNoSecrets(const std::vector<std::string>& texts = {}) const {
    const std::string log = logText();
    for (const auto& secret : api_->secretsSeen()) {
      // Very short values could turn up in ordinary text by chance, and an empty one is found in
      // every string, so they would fail the check without a leak.
      if (secret.size() < 4) continue;
      EXPECT_THAT(log, Not(HasSubstr(secret))) << "a secret in the log";
      for (const auto& t : texts) EXPECT_THAT(t, Not(HasSubstr(secret))) << "a secret in: " << t;
    }
  }

  // Replaced by each SetUp or useApi call, so call counts, stored persons and queued faults start
  // afresh with it.
  std::shared_ptr<FakeMgmtApi> api_;
  MgmtSessions sessions_;
  // One entry for each client the default factory was asked for, in order: the first belongs to
  // the operator's first login, the last to the newest session.
  std::vector<ApiOptions> options_;
  BundlerCfg cfg_;
  std::string logPath_;
  Context ctx_ = Context::background();
};

// The operator's SSO login: a session (login, logout, keep-alive, login), a token, SSO login.
const std::vector<std::string> kOperatorLogin{"login administrator@corp.local",
                                              "logout",
                                              "startKeepAlive",
                                              "login administrator@corp.local",
                                              "issueToken administrator@corp.local",
                                              "ssoLogin"};

// Puts the six login calls in front of the expected rest. Tests compare the whole list, so an
// extra, missing or reordered call fails them.
std::vector<std::string> operatorLoginThen(std::vector<std::string> rest) {
  std::vector<std::string> all = kOperatorLogin;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// ---------------------------------------------------------------------------------------------
// Creation

TEST_F(AccountTest, CreationGrantsTheGuestOpsRoleOnTheInventoryRoot) {
  // This policy leads to a 14-character password where the default gives 12, so the length check
  // further down shows that the server's policy was really used.
  api_->setPolicy({10, 30, 2, 1, 1, 1, 1, 2});
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_TRUE(account) << account.error().message();

  // The order carries the dependencies: the policy is read before a password is made for it, the
  // person exists before anything is granted, and the role is added before the permission that
  // refers to its id.
  EXPECT_EQ(api_->calls(), operatorLoginThen({"passwordPolicy", "createPersonUser " + kAccount,
                                              "findPersonUser " + kAccount, "addRole " + kRole,
                                              "setEntityPermissions group-d1",
                                              "addUsersToGroup ServiceProviderUsers"}));
  // The session: the configured server, insecure flag, no CA file, the trace folder; kept alive
  // every 10 minutes.
  ASSERT_FALSE(options_.empty());
  EXPECT_EQ(options_[0].address, "10.0.0.5");
  EXPECT_TRUE(options_[0].insecure);
  EXPECT_EQ(options_[0].caFile, "");
  EXPECT_EQ(options_[0].traceDir, "/var/tmp/traces");
  EXPECT_EQ(api_->keepAlive(), std::chrono::minutes(10));

  // The person, with the generated password meeting the server's policy (14 characters).
  auto persons = api_->persons();
  // This has to stop the test when the person is absent, because the [] lookups below would insert
  // an empty record and compare against that.
  ASSERT_EQ(persons.count(kAccount), 1u);
  EXPECT_EQ(persons[kAccount].password, account->password);
  EXPECT_EQ(account->password.size(), 14u);
  EXPECT_EQ(persons[kAccount].details.firstName, "Orvane Kuberentes Service");
  EXPECT_EQ(persons[kAccount].details.lastName, "Support Bundler");
  EXPECT_EQ(persons[kAccount].details.emailAddress, "");
  EXPECT_EQ(persons[kAccount].details.description,
            "This is a temp user created to invoke guestops for log collection. The user is "
            "provided with minimal privileges");
  // The role holds exactly the three guest-operation privileges.
  auto roles = api_->roles();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].id, account->roleId);
  EXPECT_EQ(roles[0].name, kRole);
  // ElementsAre also fixes the order and the number of privileges, so adding one to the role fails
  // here.
  EXPECT_THAT(roles[0].privileges, ElementsAre("VirtualMachine.GuestOperations.Execute",
                                               "VirtualMachine.GuestOperations.Query",
                                               "VirtualMachine.GuestOperations.Modify"));
  auto perms = api_->permissions();
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].entity, "group-d1");
  EXPECT_EQ(perms[0].principal, kPrincipal);
  EXPECT_FALSE(perms[0].group);
  EXPECT_EQ(perms[0].roleId, account->roleId);
  // The permission is set on the root folder only; propagation is what carries it down to the
  // virtual machines below.
  EXPECT_TRUE(perms[0].propagate);
  EXPECT_THAT(api_->group("ServiceProviderUsers"), ElementsAre(kPrincipal));

  const std::string log = logText();
  EXPECT_THAT(
      log, HasSubstr("Starting CreateUserAccount for user: " + kAccount + " with role: " + kRole));
  EXPECT_THAT(log, HasSubstr("Successfully created a new TOV client"));
  EXPECT_THAT(log, HasSubstr("SSO Token generated successfully"));
  EXPECT_THAT(log, HasSubstr("Granting Permissions to the user account..."));
  EXPECT_THAT(log, HasSubstr("Created temporary user " + kAccount +
                             " with generated password on attempt 1"));
  expectNoSecrets();
}

// Runs the whole life of an account: create, log in with it, use a guest, remove it. It shows that
// the values returned by creation are enough for the later steps.
TEST_F(AccountTest, TheAccountCanRunGuestOperations) {
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_TRUE(account) << account.error().message();
  // The login works only if the returned password is the one the server stored, so this also
  // checks the account record.
  auto session = openCollectionSession(ctx_, kAccount, account->password, cfg_, sessions_);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(api_->sessionUser(), kPrincipal);

  api_->addVm("vm-1");
  // Two identities are in play: the session belongs to the temporary account on the management
  // server, while this user and password are for the guest system inside the virtual machine.
  auto client = GuestOpsClient(*session, "vm-1", getVMAuth("orvane-system-user", "n0de-Pass"));
  ASSERT_TRUE(client);
  // The client is moved into the communicator and must not be used through the local variable
  // afterwards.
  auto comm = NewLinuxGuestOpsCommunicator(std::move(*client), "node-1", "vm-1");
  ASSERT_TRUE(comm->UploadFile(ctx_, "echo hi", "/tmp/a.sh", 0755));
  EXPECT_EQ(*comm->ExecuteCommand(ctx_, "/usr/bin/bash", {"/tmp/a.sh"}, ""), 0);

  // Removal logs in again as the operator from cfg_, not through the temporary account's session,
  // and needs the role id that creation returned.
  ASSERT_TRUE(removeUserAccount(ctx_, kAccount, account->roleId, cfg_, sessions_));
  EXPECT_THAT(api_->persons(), IsEmpty());
  EXPECT_THAT(api_->roles(), IsEmpty());
  EXPECT_THAT(api_->permissions(), IsEmpty());
  expectNoSecrets();
}

TEST_F(AccountTest, PolicyRejectionsGetAFreshPasswordUpToThreeTimes) {
  const Error rejected = mgmt::faultError(mgmt::kFaultInvalidPassword,
                                          "The password does not satisfy the password policy");
  // The last argument is the number of calls to refuse. With 2, attempts 1 and 2 fail and attempt
  // 3 succeeds, which gives the count of 3 below.
  api_->failNext("createPersonUser", rejected, 2);
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(api_->count("createPersonUser"), 3u);
  const std::string log = logText();
  EXPECT_THAT(log, HasSubstr("Attempt 1/3 to create user " + kAccount +
                             " rejected generated password by SSO policy: ServerFaultCode: The "
                             "password does not satisfy the password policy"));
  EXPECT_THAT(log, HasSubstr("Attempt 2/3"));
  EXPECT_THAT(log, HasSubstr("on attempt 3"));
  expectNoSecrets();

  SetUp();
  // With three refusals no attempt is left, so the call count is again 3 but creation fails.
  api_->failNext("createPersonUser", rejected, 3);
  account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(),
            "error creating user account '" + kAccount + "' with role '" + kRole +
                "': failed to create user " + kAccount +
                " with a policy-compliant password after 3 attempts: ServerFaultCode: The "
                "password does not satisfy the password policy");
  // The message has been wrapped twice by now, yet the fault type can still be read from the
  // error. Wrapping code has to preserve it, since callers cannot rely on the text alone.
  EXPECT_EQ(mgmt::faultType(account.error()), mgmt::kFaultInvalidPassword);
  EXPECT_EQ(api_->count("createPersonUser"), 3u);
  // Without a person there is nobody to grant rights to, so no role may be left behind.
  EXPECT_EQ(api_->count("addRole"), 0u);

  // Any other refusal ends at once.
  SetUp();
  api_->failNext("createPersonUser", mgmt::faultError(mgmt::kFaultNoPermission, "Not allowed"));
  account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(),
            "error creating user account '" + kAccount + "' with role '" + kRole +
                "': error creating user account '" + kAccount + "': ServerFaultCode: Not allowed");
  // A new password cannot cure a missing permission, so only password-policy faults are retried.
  EXPECT_EQ(api_->count("createPersonUser"), 1u);
}

TEST_F(AccountTest, AnUnreadablePolicyFallsBackToTheDefault) {
  api_->setPolicy({10, 30, 2, 1, 1, 1, 1, 2});  // would give 14 characters
  // The policy above stays set but cannot be read. Creation goes on with the default, and the 12
  // characters below, not 14, prove which one was used.
  api_->failNext("passwordPolicy", mgmt::faultError(mgmt::kFaultSystemError, "sso down"));
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->password.size(), 12u);
  EXPECT_THAT(logText(), HasSubstr("Failed to get local SSO password policy, using defaults: "
                                   "ServerFaultCode: sso down"));
}

TEST_F(AccountTest, AStaleAccountIsRemovedAndCreationRetried) {
  // The three things an interrupted run can leave are planted directly: the person, the role, and
  // the permission that ties them together. Planting them this way adds nothing to the call list
  // compared below.
  api_->addPerson(kAccount, "Old-Passw0rd!");
  const int32_t oldRole = api_->addRoleDirect(kRole);
  api_->addPermissionDirect({"group-d1", kPrincipal, false, oldRole, true});

  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_TRUE(account) << account.error().message();
  // A new id shows that the role was made again and that the caller does not receive the id of the
  // deleted one, which a later removal would fail on.
  EXPECT_NE(account->roleId, oldRole);
  // The first creation attempt meets the duplicate name, and the role list then supplies the old
  // role's id. The operator login appears a second time because removal opens its own session.
  std::vector<std::string> want =
      operatorLoginThen({"passwordPolicy", "createPersonUser " + kAccount, "roleList"});
  for (const auto& c : kOperatorLogin) want.push_back(c);
  // A braced list in a range-for needs one element type, hence std::string around the plain
  // literals. No third login comes before the second policy read: the retry continues on the first
  // session.
  for (const std::string& c :
       {"removeEntityPermission " + kPrincipal, "deletePrincipal " + kAccount,
        "removeRole " + std::to_string(oldRole), std::string("passwordPolicy"),
        "createPersonUser " + kAccount, "findPersonUser " + kAccount, "addRole " + kRole,
        std::string("setEntityPermissions group-d1"),
        std::string("addUsersToGroup ServiceProviderUsers")})
    want.push_back(c);
  EXPECT_EQ(api_->calls(), want);
  EXPECT_EQ(api_->persons()[kAccount].password, account->password);

  const std::string log = logText();
  EXPECT_THAT(log, HasSubstr("Stale support bundler user account detected; attempting automatic "
                             "cleanup before retrying creation..."));
  EXPECT_THAT(log, HasSubstr("Temporary user " + kAccount +
                             " already exists, likely from a prior interrupted run: "
                             "ServerFaultCode: Principal with name '" +
                             kAccount + "' already exists"));
  EXPECT_THAT(log, HasSubstr("Stale user cleaned up successfully; retrying temporary user "
                             "creation..."));
  expectNoSecrets();
}

TEST_F(AccountTest, AStaleAccountWithoutItsRoleSkipsTheRoleStep) {
  // Only the person is left over, so both the permission and the role are missing. Neither may
  // stop the clean-up: the first is logged as not found, the second is skipped for want of an id.
  api_->addPerson(kAccount, "Old-Passw0rd!");
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_TRUE(account) << account.error().message();
  // Only the new role is ever removed or made.
  EXPECT_EQ(api_->count("removeRole"), 0u);
  const std::string log = logText();
  EXPECT_THAT(log, HasSubstr("Permission not found for user " + kAccount +
                             ". Error: ServerFaultCode: The object or item referred to could not "
                             "be found."));
  EXPECT_THAT(log,
              HasSubstr("No role ID provided for user " + kAccount + "; skipping role removal"));
}

TEST_F(AccountTest, AStaleAccountThatCannotBeRemovedStopsCreation) {
  api_->addPerson(kAccount, "Old-Passw0rd!");
  api_->failNext("deletePrincipal", mgmt::faultError(mgmt::kFaultNoPermission, "denied"));
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(),
            "failed to clean up stale user account \"" + kAccount + "\" with role \"" + kRole +
                "\" (manual cleanup may be required): failed to remove stale user: Failed to "
                "delete user principal " +
                kAccount + ": ServerFaultCode: denied");
  // The single call is the one that found the duplicate. After a failed clean-up creation is not
  // tried again, since the name would still be taken.
  EXPECT_EQ(api_->count("createPersonUser"), 1u);
}

// Each case refuses one call that comes after the person was created, in the order creation makes
// them, and then checks that the steps already done were undone.
TEST_F(AccountTest, AFailedStepAfterCreationRemovesWhatWasCreated) {
  struct Case {
    std::string call;
    std::string printed;
    std::string error;
  };
  const std::string fault = "ServerFaultCode: refused";
  // The second column is the exact text expected on standard output. The lookup of the person
  // prints nothing; the three granting steps each print a line.
  const Case cases[] = {
      {"findPersonUser", "", "error finding user '" + kAccount + "': " + fault},
      {"addRole", "Error while granting permissions\n",
       "Error while granting perms to user account, userAccountName: " + kAccount +
           ", roleName: " + kRole + ", domainName: corp.local: " + fault},
      {"setEntityPermissions", "Error while granting permissions\n", fault},
      {"addUsersToGroup", "Error while adding user to the group\n", fault},
  };
  for (const auto& c : cases) {
    SetUp();
    api_->failNext(c.call, mgmt::faultError(mgmt::kFaultNoPermission, "refused"));
    ::testing::internal::CaptureStdout();
    auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
    // Fetching the text also ends the capture, so it is done before the first ASSERT, which could
    // leave the test with output still redirected.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.call;
    ASSERT_FALSE(account) << c.call;
    EXPECT_EQ(account.error().message(), c.error) << c.call;
    // The later the refused call, the more there is to undo: when addUsersToGroup fails, the
    // person, the role and the permission all exist already.
    EXPECT_THAT(api_->persons(), IsEmpty()) << c.call;
    EXPECT_THAT(api_->roles(), IsEmpty()) << c.call;
    EXPECT_THAT(api_->permissions(), IsEmpty()) << c.call;
    EXPECT_THAT(api_->group("ServiceProviderUsers"), IsEmpty()) << c.call;
  }
  // A clean-up that fails itself is only a warning; the step's error is what is returned.
  SetUp();
  api_->failNext("addUsersToGroup", mgmt::faultError(mgmt::kFaultNoPermission, "refused"));
  // Creation without a stale account never asks for the role list, so this fault strikes only the
  // clean-up, which needs the list to find the role's id. The error returned is still the one from
  // the group step.
  api_->failNext("roleList", mgmt::faultError(mgmt::kFaultSystemError, "gone"));
  ::testing::internal::CaptureStdout();
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(), fault);
  EXPECT_THAT(logText(), HasSubstr("failed to clean up temporary user " + kAccount +
                                   ": failed to retrieve role list: ServerFaultCode: gone"));
}

// ---------------------------------------------------------------------------------------------
// Removal

TEST_F(AccountTest, RemovalWithoutAPermissionStillRemovesPrincipalAndRole) {
  api_->addPerson(kAccount, "Old-Passw0rd!");
  const int32_t role = api_->addRoleDirect(kRole);
  ASSERT_TRUE(removeUserAccount(ctx_, kAccount, role, cfg_, sessions_));
  // The fake records a call even when it fails, so the permission removal is in the list although
  // there was no permission. The operator's login calls are skipped.
  EXPECT_EQ(callsFrom(kOperatorLogin.size()),
            (std::vector<std::string>{"removeEntityPermission " + kPrincipal,
                                      "deletePrincipal " + kAccount,
                                      "removeRole " + std::to_string(role)}));
  EXPECT_THAT(api_->persons(), IsEmpty());
  EXPECT_THAT(api_->roles(), IsEmpty());
  const std::string log = logText();
  // The level is part of the match: a missing permission is a warning, and removal carries on past
  // it.
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"Permission not found for user " + kAccount));
  EXPECT_THAT(log, HasSubstr("Successfully removed role " + std::to_string(role) + " for user " +
                             kAccount));
}

TEST_F(AccountTest, RemovalStopsAtTheFirstRealFailure) {
  struct Case {
    std::string call;
    int32_t role;
    std::string error;
    size_t persons;
  };
  // The last column is how many persons remain. The person is deleted before the role, so a
  // refused removeRole leaves 0, while a failure at or before deletePrincipal leaves 1.
  const Case cases[] = {
      {"removeEntityPermission", 1000,
       "Failed to remove permissions for user " + kAccount + ": ServerFaultCode: refused", 1},
      {"deletePrincipal", 1000,
       "Failed to delete user principal " + kAccount + ": ServerFaultCode: refused", 1},
      {"removeRole", 1000, "Failed to remove role 1000: ServerFaultCode: refused", 0},
      {"issueToken", 1000,
       "Error retrieving SSO client: failed to issue token: ServerFaultCode: refused", 1},
  };
  for (const auto& c : cases) {
    SetUp();
    api_->addPerson(kAccount, "Old-Passw0rd!");
    // The expected messages contain the id 1000, so the first role of a new fake must get exactly
    // that number.
    ASSERT_EQ(api_->addRoleDirect(kRole), c.role);
    api_->addPermissionDirect({"group-d1", kPrincipal, false, c.role, true});
    api_->failNext(c.call, mgmt::faultError(mgmt::kFaultNoPermission, "refused"));
    auto removed = removeUserAccount(ctx_, kAccount, c.role, cfg_, sessions_);
    ASSERT_FALSE(removed) << c.call;
    EXPECT_EQ(removed.error().message(), c.error) << c.call;
    EXPECT_EQ(api_->persons().size(), c.persons) << c.call;
  }
  // Role id 0: nothing to remove there.
  SetUp();
  api_->addPerson(kAccount, "Old-Passw0rd!");
  ASSERT_TRUE(removeUserAccount(ctx_, kAccount, 0, cfg_, sessions_));
  EXPECT_EQ(api_->count("removeRole"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Sessions

TEST_F(AccountTest, SessionFailuresNameServerUserAndFlagsNeverThePassword) {
  const std::string where =
      "tovIp: 10.0.0.5, tovUname: administrator@corp.local, insecureFlag: true";
  struct Case {
    const char* label;
    // The set-up steps are captureless and reach the fixture through this parameter, which works
    // because the fixture's members are public.
    std::function<void(AccountTest&)> arrange;
    std::string error;
  };
  const std::string badLogin =
      "ServerFaultCode: Cannot complete login due to an incorrect user name or password.";
  const Case cases[] = {
      {"factory",
       [](AccountTest& t) {
         // The factory itself fails here, so no client exists and no login is tried. The next
         // SetUp puts the normal factory back.
         t.sessions_.newApi = [](const ApiOptions&) -> Result<std::shared_ptr<mgmt::Api>> {
           return fail("dial tcp 10.0.0.5:443: connection refused");
         };
       },
       "unable to create gotovaldmo client with " + where +
           " cacert :. Error: dial tcp 10.0.0.5:443: connection refused"},
      {"first login", [](AccountTest& t) { t.cfg_.Password = "Wr0ng-Password"; },
       "unable to create gotovaldmo client with " + where + " cacert :. Error: " + badLogin},
      {"logout",
       [](AccountTest& t) {
         t.api_->failNext("logout", mgmt::faultError(mgmt::kFaultSystemError, "x"));
       },
       "unable to logout from tovald with " + where + ". Error: ServerFaultCode: x"},
      {"second login",
       [](AccountTest& t) {
         // A session logs in twice. The first login is let through so that the fault reaches the
         // second, which has a different error message.
         t.api_->passNext("login");
         t.api_->failNext("login", mgmt::faultError(mgmt::kFaultSystemError, "y"));
       },
       "unable to login to tovald with " + where + ". Error: ServerFaultCode: y"},
      {"CA file", [](AccountTest& t) { t.cfg_.CAFilePath = "/nonexistent/guestops-ca.pem"; },
       "unable to create gotovaldmo client with " + where +
           " cacert :/nonexistent/guestops-ca.pem. Error: failed to set root CA "
           "/nonexistent/guestops-ca.pem: open /nonexistent/guestops-ca.pem: No such file or "
           "directory"},
  };
  for (const auto& c : cases) {
    SetUp();
    // Has to run after SetUp, which would wipe its changes, and before the session is opened,
    // which reads the changed config.
    c.arrange(*this);
    auto api = openManagementSession(ctx_, sessions_, cfg_.TovIP, cfg_.User, cfg_.Password,
                                     cfg_.InsecureFlag, cfg_.CAFilePath);
    ASSERT_FALSE(api) << c.label;
    EXPECT_EQ(api.error().message(), c.error) << c.label;
    // Checks the password this case used, so a mistyped one must not show either.
    EXPECT_THAT(api.error().message(), Not(HasSubstr(cfg_.Password))) << c.label;
  }

  // A readable CA file is handed to the client.
  SetUp();
  const std::string ca =
      (fs::temp_directory_path() / ("guestops-ca-" + std::to_string(::getpid()) + ".pem")).string();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // session reads the file.
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The address with a port and the false flag differ from cfg_, so the checks below show that the
  // arguments themselves reach the client.
  auto api =
      openManagementSession(ctx_, sessions_, "10.0.0.5:8443", cfg_.User, cfg_.Password, false, ca);
  // Comes after the session has read the file and before the ASSERT, so a failure leaves no file
  // behind.
  fs::remove(ca);
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ(options_.back().address, "10.0.0.5:8443");
  EXPECT_EQ(options_.back().caFile, ca);
  EXPECT_FALSE(options_.back().insecure);
  EXPECT_EQ(api_->callNames(),
            (std::vector<std::string>{"login", "logout", "startKeepAlive", "login"}));
}

TEST_F(AccountTest, SsoLoginFailures) {
  api_->failNext("issueToken", mgmt::faultError(mgmt::kFaultInvalidLogin, "Invalid credentials"));
  auto sso = GetSsoClient(ctx_, cfg_, sessions_);
  ASSERT_FALSE(sso);
  EXPECT_EQ(sso.error().message(), "failed to issue token: ServerFaultCode: Invalid credentials");
  EXPECT_THAT(logText(), HasSubstr("Failed to issue token for TOV IP: 10.0.0.5, User: "
                                   "administrator@corp.local, Error: ServerFaultCode: Invalid "
                                   "credentials"));

  // The fake is not replaced here. The token fault was used up by the first call, so this one gets
  // past the token and fails at the login.
  api_->failNext("ssoLogin", mgmt::faultError(mgmt::kFaultNoPermission, "not an administrator"));
  sso = GetSsoClient(ctx_, cfg_, sessions_);
  ASSERT_FALSE(sso);
  EXPECT_EQ(sso.error().message(),
            "failed to login with SSO client: ServerFaultCode: not an administrator");
  EXPECT_THAT(logText(), HasSubstr("Failed to login with SSO client for TOV IP: 10.0.0.5, User: "
                                   "administrator@corp.local, Error: ServerFaultCode: not an "
                                   "administrator"));
  // Creation and removal stop there.
  api_->failNext("ssoLogin", mgmt::faultError(mgmt::kFaultNoPermission, "not an administrator"));
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_FALSE(account);
  // The login error comes back without the "error creating user account" prefix that failures of
  // the creation step carry.
  EXPECT_EQ(account.error().message(),
            "failed to login with SSO client: ServerFaultCode: not an administrator");
  EXPECT_EQ(api_->count("createPersonUser"), 0u);
  expectNoSecrets({sso.error().message(), account.error().message()});
}

TEST_F(AccountTest, CollectionSessionAsTheOperatorOrTheTemporaryAccount) {
  // With this flag the session uses the operator's own credentials, so the account name and the
  // empty password passed below play no part.
  cfg_.SkipCreateUser = true;
  auto session = openCollectionSession(ctx_, kAccount, "", cfg_, sessions_);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(api_->sessionUser(), "administrator@corp.local");
  std::string log = logText();
  EXPECT_THAT(log, HasSubstr("level=info msg=\"Skip creating user, will use existing user: "
                             "administrator@corp.local\""));
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"The provided user must have GuestOps "
                             "privileges; otherwise, support bundle collection will fail.\""));

  SetUp();
  // Added directly with a known password, so the session can be tested without running creation
  // first.
  api_->addPerson(kAccount, "Temp-Passw0rd!");
  session = openCollectionSession(ctx_, kAccount, "Temp-Passw0rd!", cfg_, sessions_);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(api_->sessionUser(), kPrincipal);
  log = logText();
  EXPECT_THAT(log, HasSubstr("Attempting to create a new Zel client for user '" + kPrincipal +
                             "' with domain 'corp.local' and tovald IP '10.0.0.5'"));
  EXPECT_THAT(log, HasSubstr("Successfully created Zel client for user '" + kPrincipal +
                             "' with domain 'corp.local'"));

  SetUp();
  // The new fake holds no such person, so the login is refused. The returned error gets a further
  // prefix, while the log line quotes the inner error.
  session = openCollectionSession(ctx_, kAccount, "Wr0ng-Passw0rd!", cfg_, sessions_);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "newVmClient Failed to obtain client data. err :unable to create gotovaldmo client "
            "with tovIp: 10.0.0.5, tovUname: " +
                kPrincipal +
                ", insecureFlag: true cacert :. Error: ServerFaultCode: Cannot complete login due "
                "to an incorrect user name or password.");
  EXPECT_THAT(logText(), HasSubstr("Failed to create Zel client for user '" + kPrincipal +
                                   "' with domain 'corp.local'. Error: unable to create"));
}

// A server that quotes back whatever password it is given.
class EchoingApi : public FakeMgmtApi {
 public:
  // The base call comes first so that the generated password is among the secrets seen. The test
  // cannot know it beforehand, and without this the leak check would not look for it.
  Result<void> createPersonUser(const std::string& name, const mgmt::PersonDetails& details,
                                const std::string& password) override {
    (void)FakeMgmtApi::createPersonUser(name, details, password);  // records it as seen
    return fail(mgmt::faultError(mgmt::kFaultSystemError,
                                 "could not store password=" + password + " for " + name));
  }
};

TEST_F(AccountTest, NoPasswordInAnyLogLineOrError) {
  useApi(std::make_shared<EchoingApi>());
  auto account = CreateUserAccount(ctx_, cfg_, sessions_, kAccount, kRole);
  ASSERT_FALSE(account);
  // The placeholder shows that the server's text was kept and only the password in it was masked,
  // in the returned error as well as in the log.
  EXPECT_THAT(account.error().message(), HasSubstr("could not store password=[REDACTED] for"));
  expectNoSecrets({account.error().message()});
  // Guards the check above, which would pass without testing much if the fake had recorded no
  // secrets.
  EXPECT_GE(api_->secretsSeen().size(), 3u);  // operator password, token, generated password
}

// A config carries the login for one channel, and the getter for the other returns null, so
// callers can choose by testing the pointer.
TEST(AccountRecords, AuthConfigsByChannel) {
  AuthConfig guest = NewGuestOpsAuthConfig(getVMAuth("orvane-system-user", "pw"));
  EXPECT_EQ(guest.Type, "guestops");
  ASSERT_NE(guest.GetGuestOpsAuth(), nullptr);
  EXPECT_EQ(guest.GetGuestOpsAuth()->username, "orvane-system-user");
  EXPECT_EQ(guest.GetGuestOpsAuth()->password, "pw");
  EXPECT_EQ(guest.GetSSHAuth(), nullptr);
  EXPECT_EQ(guest.guestOps->Session, nullptr);

  AuthConfig ssh = NewSSHAuthConfig("u", "KEY", "pw");
  EXPECT_EQ(ssh.Type, "ssh");
  ASSERT_NE(ssh.GetSSHAuth(), nullptr);
  EXPECT_EQ(ssh.GetSSHAuth()->Port, 0);
  EXPECT_EQ(ssh.GetSSHAuth()->PrivateKey, "KEY");
  EXPECT_EQ(ssh.GetGuestOpsAuth(), nullptr);

  EXPECT_EQ(bundlerUserName("c1", "ns1"), kAccount);
  EXPECT_EQ(bundlerRoleName("c1", "ns1"), kRole);
  EXPECT_EQ(getUserwithDomain("u", "corp.local"), "u@corp.local");
  EXPECT_TRUE(isUserAlreadyExistsError(Error("Principal DuplicateName")));
  // The word "policy" alone is not enough to count as a password rejection, while the upper-case
  // INVALID in the next check is accepted. This decides whether creation tries another password.
  EXPECT_FALSE(isPasswordPolicyError(Error("policy violated")));
  EXPECT_TRUE(isPasswordPolicyError(Error("Password is INVALID")));
}

}  // namespace
}  // namespace brevik::bundle
