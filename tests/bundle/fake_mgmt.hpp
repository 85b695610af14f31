// An in-memory management server behind the mgmt::Api interface, for tests of the guestops
// channel: sessions and tokens, SSO persons and groups with a password policy, roles and
// permissions, and per-VM guest files and processes. It keeps the server's rules that the
// bundler relies on (faults with their types and texts, a listing that forgets unknown pids,
// transfers good for one use, exact upload sizes, guest calls allowed only to the operator or
// to a user granted the call's guest-operation privilege on the inventory root) and records
// every call in order.
//
//   auto api = std::make_shared<FakeMgmtApi>();
//   api->addVm("vm-1");
//   api->failNext("startProgram", mgmt::faultError(mgmt::kFaultTaskInProgress, "busy"), 3);
//   ... run the code under test with `api` ...
//   EXPECT_EQ(api->callNames(), (std::vector<std::string>{"login", ...}));
//
// Programs started in a guest do not run anything: `onStart` decides their outcome (exit code,
// number of listings before they end, whether the listing forgets them). The default outcome
// understands "/usr/bin/rm" and "/usr/bin/cat" on the VM's files and ends everything else with 0
// at once. Safe for concurrent use.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fake_node.hpp"
#include "mgmt/api.hpp"

namespace brevik::bundle::testing {

// The words a POSIX shell makes of `text`: single quotes, double quotes (backslash escapes \ "
// $ ` inside them), backslash outside quotes, words split on blanks.
inline std::vector<std::string> shellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      // The move leaves `word` in an unspecified state, so the clear() that follows is what makes
      // it a usable empty buffer for the next word.
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    // Set before the character is looked at, so an empty pair of quotes still counts as a word: `a
    // '' b` gives three words, the middle one empty. It also lets quoted and plain parts join:
    // `a'b c'd` gives the single word `ab cd`.
    inWord = true;
    if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      // An unterminated single quote takes the rest of the text. `i` then lands on text.size() and
      // the loop ends.
      if (end == std::string_view::npos) end = text.size();
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      // The leading ++i steps over the opening quote. The loop stops on the closing one, which the
      // outer ++i then skips; without a closing quote it runs to the end of the text.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("\\\"$`").find(text[i + 1]) != std::string_view::npos)
          ++i;
        word.push_back(text[i]);
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      // Takes the next character literally, so an escaped blank does not split the word. A
      // backslash that ends the text has nothing to escape and is kept as itself by the last
      // branch.
      word.push_back(text[++i]);
    } else {
      word.push_back(c);
    }
  }
  // A word is pushed when a blank follows it, so one that reaches the end of the text has to be
  // pushed here.
  if (inWord) words.push_back(std::move(word));
  return words;
}

// All state sits behind the one mutex `mu_`, which is not recursive. The private helpers (enter,
// needSession, needSso, needGuest, takeTransfer, meetsPolicy) take no lock and expect the caller
// to hold it, and a method that holds it must not call one that locks. The interface calls mostly
// share one order: lock, enter() to record the call and apply a scripted fault, check the session
// or privileges, then touch the state.
class FakeMgmtApi : public mgmt::Api {
 public:
  // What a started program does.
  struct Outcome {
    int32_t exitCode = 0;
    // Compared with Process::listings. With 2, the first two listings show the program running and
    // the third shows its end; with 0, the first listing already shows the end.
    int listingsUntilEnd = 0;  // listings that still show it running
    bool forgotten = false;    // the listing never knows it
  };
  // A guest file and the attributes it was written with.
  struct GuestFile {
    Content content;
    // Empty for files placed with putFile. An upload stores what the caller announced, and
    // moveFile carries it along to the new path.
    std::optional<uint32_t> posixPermissions;
  };
  struct Process {
    std::string vmId;
    mgmt::ProgramSpec spec;
    Outcome outcome;
    // How many listings have reported this process so far; listProcesses advances it.
    int listings = 0;
  };
  // The password is also held in `users_` under "name@domain", and that copy is the one login and
  // issueToken compare with.
  struct Person {
    mgmt::PersonDetails details;
    std::string password;
  };

  FakeMgmtApi() {
    users_[operatorUser] = operatorPassword;
    // The values are given by position, so they have to follow the member order of PasswordPolicy.
    policy_ = mgmt::PasswordPolicy{8, 20, 2, 1, 1, 1, 1, 2};
  }

  // --- Set-up -------------------------------------------------------------------------------
  static constexpr const char* operatorUser = "administrator@corp.local";
  static constexpr const char* operatorPassword = "Op3rator-Secret!";
  static constexpr const char* domain = "corp.local";

  // The next `times` calls of `call` (the method name, e.g. "startProgram") fail with `err`
  // before doing anything.
  void failNext(const std::string& call, Error err, int times = 1) {
    std::lock_guard lock(mu_);
    // Faults queue per method name and enter() takes one from the front per call, so scripts run
    // in the order they were queued. passNext("startProgram", 2) followed by
    // failNext("startProgram", err) lets two calls through and fails the third. Later calls find
    // the queue empty and go ahead normally.
    for (int i = 0; i < times; ++i) faults_[call].push_back(err);
  }
  // The next `times` calls of `call` go through before the failures queued after this.
  void passNext(const std::string& call, int times = 1) {
    std::lock_guard lock(mu_);
    // An empty entry uses up one call without failing it.
    for (int i = 0; i < times; ++i) faults_[call].push_back(std::nullopt);
  }
  void addVm(const std::string& vmId) {
    std::lock_guard lock(mu_);
    // The lookup alone creates an empty file table, and its presence is what makes the VM known to
    // needGuest. Adding a VM again keeps its files.
    files_[vmId];
  }
  // Also makes the VM known when addVm was not called, and replaces a file already at that path
  // together with its permissions.
  void putFile(const std::string& vmId, const std::string& path, Content content) {
    std::lock_guard lock(mu_);
    files_[vmId][path] = GuestFile{std::move(content), std::nullopt};
  }
  std::optional<GuestFile> file(const std::string& vmId, const std::string& path) const {
    std::lock_guard lock(mu_);
    // Uses find, not operator[], because a lookup through operator[] would create the VM.
    auto vm = files_.find(vmId);
    if (vm == files_.end()) return std::nullopt;
    auto it = vm->second.find(path);
    if (it == vm->second.end()) return std::nullopt;
    return it->second;
  }
  // Paths come in the map's sorted order, not in the order they were written. An unknown VM gives
  // an empty list.
  std::vector<std::string> paths(const std::string& vmId) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (auto vm = files_.find(vmId); vm != files_.end())
      for (const auto& [p, f] : vm->second) out.push_back(p);
    return out;
  }
  // The guest credential guest calls must carry; none: any.
  void requireGuestAuth(mgmt::GuestAuth auth) {
    std::lock_guard lock(mu_);
    guestAuth_ = std::move(auth);
  }
  // Applies to later createPersonUser calls; persons that already exist are not checked again.
  void setPolicy(mgmt::PasswordPolicy p) {
    std::lock_guard lock(mu_);
    policy_ = p;
  }
  // Adds a login without an SSO person, so findPersonUser does not see it. `name` must be the full
  // form passed to login, domain included. An existing login gets the new password.
  void addUser(const std::string& name, const std::string& password) {
    std::lock_guard lock(mu_);
    users_[name] = password;
  }
  // An SSO person (and its login) as an earlier run would have left it.
  void addPerson(const std::string& name, const std::string& password) {
    std::lock_guard lock(mu_);
    // Skips the policy and the duplicate check of createPersonUser, so any password is accepted
    // and a person of the same name is replaced.
    persons_[name] = Person{{}, password};
    users_[name + "@" + domain] = password;
  }
  // The role holds no privileges and its name is not checked for duplicates. A permission with
  // this role therefore does not open guest calls to a user.
  int32_t addRoleDirect(const std::string& name) {
    std::lock_guard lock(mu_);
    roles_.push_back(mgmt::Role{nextRole_, name, {}});
    return nextRole_++;
  }
  // Stored as given: the caller sets `entity` itself, the role id is not checked, and an equal
  // permission is not replaced as it would be by setEntityPermissions.
  void addPermissionDirect(mgmt::Permission p) {
    std::lock_guard lock(mu_);
    permissions_.push_back(std::move(p));
  }

  // Decides what a started program does; the default understands rm and cat.
  std::function<Outcome(FakeMgmtApi& api, const std::string& vmId, const mgmt::ProgramSpec& spec)>
      onStart;
  // Downloads hand out at most this many bytes per read.
  size_t readChunk = 64 * 1024;

  // --- Inspection ---------------------------------------------------------------------------
  // Every call as "<method> <main argument>" (no secrets), in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The method names only.
  std::vector<std::string> callNames() const {
    // calls() takes the lock and returns a copy, so this method must not hold the lock itself.
    std::vector<std::string> out;
    // Without a space find gives npos and substr keeps the whole entry, so "logout" stays whole
    // while "login" plus a user is cut to "login".
    for (const auto& c : calls()) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }
  size_t count(std::string_view method) const {
    auto names = callNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), method));
  }
  // Ordered by pid, which is the order the starts were accepted in. A program enters the list once
  // its outcome is decided, so a start refused by a fault or a check is absent, and so is one
  // whose `onStart` is still running.
  std::vector<mgmt::ProgramSpec> started() const {
    std::lock_guard lock(mu_);
    std::vector<mgmt::ProgramSpec> out;
    for (const auto& [pid, p] : processes_) out.push_back(p.spec);
    return out;
  }
  std::map<std::string, Person> persons() const {
    std::lock_guard lock(mu_);
    return persons_;
  }
  std::vector<mgmt::Role> roles() const {
    std::lock_guard lock(mu_);
    return roles_;
  }
  std::vector<mgmt::Permission> permissions() const {
    std::lock_guard lock(mu_);
    return permissions_;
  }
  // Members are "name@domain" strings in the order added. An unknown group looks the same as an
  // empty one.
  std::vector<std::string> group(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = groups_.find(name);
    return it == groups_.end() ? std::vector<std::string>{} : it->second;
  }
  // Every secret this server was ever given (passwords, tokens), to look for in logs.
  std::vector<std::string> secretsSeen() const {
    std::lock_guard lock(mu_);
    return secrets_;
  }
  // Empty until startKeepAlive is called; logout does not reset it.
  std::optional<std::chrono::milliseconds> keepAlive() const {
    std::lock_guard lock(mu_);
    return keepAlive_;
  }
  // Empty when nobody is logged in.
  std::string sessionUser() const {
    std::lock_guard lock(mu_);
    return sessionUser_;
  }

  // --- mgmt::Api: session -------------------------------------------------------------------
  Result<void> login(const std::string& user, const std::string& password) override {
    std::lock_guard lock(mu_);
    // enter() comes before every check, so the call is on record even when it is then refused, and
    // a scripted fault wins over the server's own answer.
    BREVIK_CHECK(enter("login " + user));
    // Stored before the password is compared, so a wrong password is on the list too.
    secrets_.push_back(password);
    auto it = users_.find(user);
    if (it == users_.end() || it->second != password)
      return fail(
          mgmt::faultError(mgmt::kFaultInvalidLogin,
                           "Cannot complete login due to an incorrect user name or password."));
    // There is one session. A second login replaces its user, while a refused login leaves the
    // earlier session as it was.
    sessionUser_ = user;
    return {};
  }
  Result<void> logout() override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("logout"));
    BREVIK_CHECK(needSession());
    // Ends the management session only; `ssoSession_` is separate and stays open.
    sessionUser_.clear();
    return {};
  }
  // Returns nothing, so it has no way to report a fault: it records itself directly and ignores
  // anything queued for it with failNext. No timer is started, the interval is just kept for
  // keepAlive().
  void startKeepAlive(std::chrono::milliseconds interval) override {
    std::lock_guard lock(mu_);
    calls_.push_back("startKeepAlive");
    keepAlive_ = interval;
  }
  // Reads no state and takes no lock, which lets resolveTransferUrl and takeTransfer call it while
  // they hold `mu_`.
  std::string address() const override { return "mgmt.test:8443"; }

  // --- Token service and SSO ----------------------------------------------------------------
  Result<std::string> issueToken(const std::string& user, const std::string& password) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("issueToken " + user));
    secrets_.push_back(password);
    auto it = users_.find(user);
    if (it == users_.end() || it->second != password)
      return fail(mgmt::faultError(mgmt::kFaultInvalidLogin, "Invalid credentials"));
    // The counter makes tokens distinct even for the same user, so two requests can be told apart.
    // It moves on only after the password was accepted.
    std::string token = "token-" + std::to_string(++tokens_) + "-for-" + user;
    tokensIssued_.insert(token);
    secrets_.push_back(token);
    return token;
  }
  Result<void> ssoLogin(const std::string& token) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("ssoLogin"));
    // The token is looked up but not used up, so the same one can log in again.
    if (!tokensIssued_.contains(token))
      return fail(mgmt::faultError(mgmt::kFaultInvalidLogin, "Invalid token"));
    ssoSession_ = true;
    return {};
  }
  Result<mgmt::PasswordPolicy> passwordPolicy() override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("passwordPolicy"));
    BREVIK_CHECK(needSso());
    return policy_;
  }
  Result<void> createPersonUser(const std::string& name, const mgmt::PersonDetails& details,
                                const std::string& password) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("createPersonUser " + name));
    // Stored ahead of the checks, so the password is on the list even if the person is not
    // created.
    secrets_.push_back(password);
    BREVIK_CHECK(needSso());
    // Checked before the policy: an existing name with a weak password reports that it exists, not
    // that the password is invalid.
    if (persons_.contains(name))
      return fail(mgmt::faultError(mgmt::kFaultAlreadyExists,
                                   "Principal with name '" + name + "' already exists"));
    if (!meetsPolicy(password))
      return fail(mgmt::faultError(mgmt::kFaultInvalidPassword,
                                   "The password does not satisfy the password policy"));
    persons_[name] = Person{details, password};
    // Makes the new person able to log in at once, under the name with its domain.
    users_[name + "@" + domain] = password;
    return {};
  }
  Result<mgmt::PrincipalId> findPersonUser(const std::string& name) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("findPersonUser " + name));
    BREVIK_CHECK(needSso());
    // Looks at persons only, by the name without a domain; a login made with addUser is not found.
    if (!persons_.contains(name))
      return fail(mgmt::faultError(mgmt::kFaultNotFound, "No person user named " + name));
    return mgmt::PrincipalId{name, domain};
  }
  Result<void> addUsersToGroup(const std::string& group,
                               const std::vector<mgmt::PrincipalId>& users) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("addUsersToGroup " + group));
    BREVIK_CHECK(needSso());
    // The group comes into being with its first member. Names are not checked against the persons,
    // and adding the same one twice lists it twice.
    for (const auto& u : users) groups_[group].push_back(u.name + "@" + u.domain);
    return {};
  }
  Result<void> deletePrincipal(const std::string& name) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("deletePrincipal " + name));
    BREVIK_CHECK(needSso());
    if (persons_.erase(name) == 0)
      return fail(mgmt::faultError(mgmt::kFaultNotFound, "No principal named " + name));
    // The login and the group memberships go with the person, so creating the same name again
    // starts without them. Permissions that name the principal stay until removeEntityPermission
    // takes them away.
    users_.erase(name + "@" + domain);
    for (auto& [g, members] : groups_) std::erase(members, name + "@" + domain);
    return {};
  }

  // --- Authorization manager ----------------------------------------------------------------
  Result<std::vector<mgmt::Role>> roleList() override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("roleList"));
    BREVIK_CHECK(needSession());
    return roles_;
  }
  Result<int32_t> addRole(const std::string& name,
                          const std::vector<std::string>& privileges) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("addRole " + name));
    BREVIK_CHECK(needSession());
    for (const auto& r : roles_)
      if (r.name == name)
        return fail(mgmt::faultError(mgmt::kFaultAlreadyExists, "The role already exists"));
    roles_.push_back(mgmt::Role{nextRole_, name, privileges});
    // Returns the id just stored and moves the counter on. Ids are not reused after removeRole.
    return nextRole_++;
  }
  Result<void> removeRole(int32_t roleId, bool failIfUsed) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("removeRole " + std::to_string(roleId)));
    BREVIK_CHECK(needSession());
    auto it = std::find_if(roles_.begin(), roles_.end(),
                           [&](const mgmt::Role& r) { return r.id == roleId; });
    if (it == roles_.end())
      return fail(mgmt::faultError(mgmt::kFaultNotFound,
                                   "The object or item referred to could not be found."));
    bool used = std::any_of(permissions_.begin(), permissions_.end(),
                            [&](const mgmt::Permission& p) { return p.roleId == roleId; });
    // `failIfUsed` decides between refusing, with nothing changed, and removing the role together
    // with its permissions.
    if (used && failIfUsed)
      return fail(mgmt::faultError(mgmt::kFaultInvalidState, "The role is in use"));
    // Drops the permissions first so that none is left pointing at a role that is gone. `it` stays
    // valid because this erases from a different vector.
    std::erase_if(permissions_, [&](const mgmt::Permission& p) { return p.roleId == roleId; });
    roles_.erase(it);
    return {};
  }
  Result<void> setEntityPermissions(const std::string& entity,
                                    const std::vector<mgmt::Permission>& perms) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("setEntityPermissions " + entity));
    BREVIK_CHECK(needSession());
    // All role ids are checked before anything is written, so a call with one unknown role changes
    // nothing.
    for (const auto& p : perms) {
      bool known = std::any_of(roles_.begin(), roles_.end(),
                               [&](const mgmt::Role& r) { return r.id == p.roleId; });
      if (!known)
        return fail(mgmt::faultError(mgmt::kFaultNotFound,
                                     "The object or item referred to could not be found."));
    }
    // Taken by value because `entity` is overwritten: the argument of the call decides, not what
    // the caller put in the permission.
    for (auto p : perms) {
      p.entity = entity;
      // Entity, principal and the group flag together identify a permission. A match is replaced,
      // other permissions on the entity stay, and if `perms` holds the same principal twice the
      // later entry wins.
      std::erase_if(permissions_, [&](const mgmt::Permission& q) {
        return q.entity == entity && q.principal == p.principal && q.group == p.group;
      });
      permissions_.push_back(p);
    }
    return {};
  }
  Result<void> removeEntityPermission(const std::string& entity, const std::string& principal,
                                      bool group) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("removeEntityPermission " + principal));
    BREVIK_CHECK(needSession());
    // Needs the same `group` flag as well: a user's permission is not removed by a call that names
    // a group of the same name.
    size_t n = std::erase_if(permissions_, [&](const mgmt::Permission& q) {
      return q.entity == entity && q.principal == principal && q.group == group;
    });
    if (n == 0)
      return fail(mgmt::faultError(mgmt::kFaultNotFound,
                                   "The object or item referred to could not be found."));
    return {};
  }

  // --- Guest operations ---------------------------------------------------------------------
  Result<std::string> initiateFileTransferToGuest(const std::string& vmId,
                                                  const mgmt::GuestAuth& auth,
                                                  const std::string& guestPath,
                                                  const mgmt::GuestFileAttributes& attributes,
                                                  int64_t size, bool overwrite) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("initiateFileTransferToGuest " + guestPath));
    BREVIK_CHECK(needGuest(vmId, auth, "VirtualMachine.GuestOperations.Modify"));
    // Tested when the transfer is announced, not when the body arrives. Indexing `files_` creates
    // no VM here, because needGuest has already found it.
    if (!overwrite && files_[vmId].contains(guestPath))
      return fail(mgmt::faultError("FileAlreadyExists", "The file already exists: " + guestPath));
    const std::string id = std::to_string(++transfers_);
    // Nothing is written to the guest yet. The announced size and the permissions wait here until
    // putTransfer claims them by id.
    pending_[id] = Transfer{vmId, guestPath, size, attributes.posixPermissions, true};
    return "https://*/guestFile?id=" + id;
  }
  Result<mgmt::FileTransferInfo> initiateFileTransferFromGuest(
      const std::string& vmId, const mgmt::GuestAuth& auth, const std::string& guestPath) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("initiateFileTransferFromGuest " + guestPath));
    BREVIK_CHECK(needGuest(vmId, auth, "VirtualMachine.GuestOperations.Query"));
    auto it = files_[vmId].find(guestPath);
    if (it == files_[vmId].end())
      return fail(
          mgmt::faultError(mgmt::kFaultFileNotFound, "File " + guestPath + " was not found"));
    const std::string id = std::to_string(++transfers_);
    // The size is the file's size at this moment; the bytes are fetched from the file later, in
    // getTransfer.
    pending_[id] = Transfer{vmId, guestPath, static_cast<int64_t>(it->second.content.size()),
                            std::nullopt, false};
    return mgmt::FileTransferInfo{"https://*/guestFile?id=" + id,
                                  static_cast<int64_t>(it->second.content.size())};
  }
  Result<void> moveFile(const std::string& vmId, const mgmt::GuestAuth& auth,
                        const std::string& source, const std::string& destination,
                        bool overwrite) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("moveFile " + source + " " + destination));
    BREVIK_CHECK(needGuest(vmId, auth, "VirtualMachine.GuestOperations.Modify"));
    auto& vm = files_[vmId];
    auto it = vm.find(source);
    if (it == vm.end())
      return fail(mgmt::faultError(mgmt::kFaultFileNotFound, "File " + source + " was not found"));
    if (!overwrite && vm.contains(destination))
      return fail(mgmt::faultError("FileAlreadyExists", "The file already exists: " + destination));
    // The file is taken out and its old entry erased before the new one is written. With source
    // and destination equal and `overwrite` set, the file therefore survives; erasing last would
    // delete it.
    GuestFile moved = std::move(it->second);
    vm.erase(it);
    vm[destination] = std::move(moved);
    return {};
  }
  Result<void> deleteFile(const std::string& vmId, const mgmt::GuestAuth& auth,
                          const std::string& path) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("deleteFile " + path));
    BREVIK_CHECK(needGuest(vmId, auth, "VirtualMachine.GuestOperations.Modify"));
    if (files_[vmId].erase(path) == 0)
      return fail(mgmt::faultError(mgmt::kFaultFileNotFound, "File " + path + " was not found"));
    return {};
  }
  Result<std::string> resolveTransferUrl(const std::string& url) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("resolveTransferUrl"));
    const std::string prefix = "https://*/";
    if (!url.starts_with(prefix)) return fail(Error("not a transfer URL: " + url));
    // Puts address() in place of the * host and keeps the path and query, id included.
    // takeTransfer accepts only this resolved form.
    return "https://" + address() + "/" + url.substr(prefix.size());
  }
  Result<void> putTransfer(const std::string& resolvedUrl, std::string_view content) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("putTransfer"));
    BREVIK_CHECK(needSession());
    // Claims the transfer before the size is compared, so a body of the wrong length uses up the
    // URL and a retry has to begin with a new initiateFileTransferToGuest.
    auto t = takeTransfer(resolvedUrl, true);
    if (!t) return fail(t.error());
    if (static_cast<int64_t>(content.size()) != t->size)
      return fail(Error("transfer body of " + std::to_string(content.size()) +
                        " bytes, announced " + std::to_string(t->size)));
    // The file appears, or is replaced, only here and as a whole; a refused body leaves the old
    // file in place.
    files_[t->vmId][t->path] = GuestFile{Content::literal(std::string(content)), t->mode};
    return {};
  }
  Result<std::unique_ptr<mgmt::ByteStream>> getTransfer(const std::string& resolvedUrl) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("getTransfer"));
    BREVIK_CHECK(needSession());
    auto t = takeTransfer(resolvedUrl, false);
    if (!t) return fail(t.error());
    // Looked up again because the file may have been moved or deleted since the transfer was
    // announced.
    auto it = files_[t->vmId].find(t->path);
    if (it == files_[t->vmId].end())
      return fail(mgmt::faultError(mgmt::kFaultFileNotFound, "File " + t->path + " was not found"));
    // The stream takes the content by value along with the current limits, so later changes to the
    // file, `readChunk`, `breakAfter` or `shortBody` affect only later downloads.
    return std::unique_ptr<mgmt::ByteStream>(
        std::make_unique<Stream>(it->second.content, readChunk, breakAfter, shortBody));
  }
  // A download body breaks off after this many bytes (with an error) when set.
  std::optional<uint64_t> breakAfter;
  // A download body stops early (without an error) after this many bytes when set: a server
  // whose body is shorter than the size it announced.
  std::optional<uint64_t> shortBody;

  Result<int64_t> startProgram(const std::string& vmId, const mgmt::GuestAuth& auth,
                               const mgmt::ProgramSpec& spec) override {
    std::unique_lock lock(mu_);
    BREVIK_CHECK(enter("startProgram " + spec.programPath));
    BREVIK_CHECK(needGuest(vmId, auth, "VirtualMachine.GuestOperations.Execute"));
    // The pid is reserved under the lock, so concurrent starts get different ones.
    const int64_t pid = nextPid_++;
    // Released because `onStart` may call back into this object, for example putFile, and
    // defaultOutcome locks for itself; holding the mutex here would deadlock. The process is
    // stored only after the lock is taken again, so until then a listing does not know the pid.
    lock.unlock();
    Outcome outcome = onStart ? onStart(*this, vmId, spec) : defaultOutcome(vmId, spec);
    lock.lock();
    processes_[pid] = Process{vmId, spec, outcome, 0};
    return pid;
  }
  Result<std::vector<mgmt::GuestProcessInfo>> listProcesses(
      const std::string& vmId, const mgmt::GuestAuth& auth,
      const std::vector<int64_t>& pids) override {
    std::lock_guard lock(mu_);
    BREVIK_CHECK(enter("listProcesses"));
    BREVIK_CHECK(needGuest(vmId, auth, "VirtualMachine.GuestOperations.Query"));
    std::vector<mgmt::GuestProcessInfo> out;
    for (int64_t pid : pids) {
      auto it = processes_.find(pid);
      // A pid that is unknown, belongs to another VM or is marked forgotten is left out of the
      // answer without an error, so the result can be shorter than `pids`.
      if (it == processes_.end() || it->second.vmId != vmId || it->second.outcome.forgotten)
        continue;
      Process& p = it->second;
      mgmt::GuestProcessInfo info{.pid = pid};
      // Compares first, then counts this listing. With listingsUntilEnd 1, the first listing sees
      // 0 >= 1 and reports it running, the second sees 1 >= 1 and reports the end, as do later
      // ones. A running process has neither end time nor exit code filled in here.
      if (p.listings++ >= p.outcome.listingsUntilEnd) {
        info.endTime = "2025-01-01T00:00:00Z";
        info.exitCode = p.outcome.exitCode;
      }
      out.push_back(info);
    }
    return out;
  }

  // The default program outcome: rm removes its arguments (1 when one is missing), cat exits 0
  // when its argument exists, anything else exits 0 at once.
  Outcome defaultOutcome(const std::string& vmId, const mgmt::ProgramSpec& spec) {
    // Takes the lock itself, so it can also be called from an `onStart` that handles a few
    // programs and leaves the rest to the default.
    std::lock_guard lock(mu_);
    auto words = shellWords(spec.arguments);
    auto& vm = files_[vmId];
    if (spec.programPath == "/usr/bin/rm") {
      int32_t code = 0;
      // Each word is taken as a path, options included, and a missing one does not stop the loop.
      // Arguments `/a /b` with only /b present remove /b and exit with 1.
      for (const auto& w : words)
        if (vm.erase(w) == 0) code = 1;
      return Outcome{code};
    }
    if (spec.programPath == "/usr/bin/cat") {
      // Stops at the first missing path. Without arguments the exit code is 0.
      for (const auto& w : words)
        if (!vm.contains(w)) return Outcome{1};
      return Outcome{0};
    }
    return Outcome{0};
  }

 private:
  // An announced transfer, held in `pending_` from its initiate call until takeTransfer hands it
  // out.
  struct Transfer {
    std::string vmId;
    std::string path;
    int64_t size = 0;
    std::optional<uint32_t> mode;
    // The direction: a URL made for an upload cannot be used for a download, nor the other way
    // round.
    bool upload = false;
  };

  // Works on its own members alone, so reading needs no lock and can go on while the server
  // handles other calls.
  class Stream : public mgmt::ByteStream {
   public:
    Stream(Content content, size_t chunk, std::optional<uint64_t> breakAfter,
           std::optional<uint64_t> shortBody)
        : content_(std::move(content)),
          chunk_(chunk),
          breakAfter_(breakAfter),
          shortBody_(shortBody) {}
    Result<size_t> read(char* buffer, size_t size) override {
      // After close() a read looks like the end of the body, not like an error.
      if (closed_) return size_t{0};
      uint64_t end = content_.size();
      // Delivers the bytes up to the limit first and fails on the read after them: with a limit of
      // 10 and a larger file, one read returns 10 bytes and the next the error. A limit of 0 fails
      // at once. A file shorter than the limit ends normally.
      if (breakAfter_ && offset_ >= *breakAfter_)
        return fail(Error("connection reset while reading the transfer body"));
      if (breakAfter_) end = std::min(end, *breakAfter_);
      // The smaller limit wins. With shortBody 5 and breakAfter 10 the offset stops at 5, so the
      // body ends without the error.
      if (shortBody_) end = std::min(end, *shortBody_);
      // `end` is the same on each read and the offset moves by at most end - offset_, so the
      // unsigned subtraction cannot wrap. Callers must expect short reads, as `chunk_` can cap a
      // read below the buffer size.
      size_t n = static_cast<size_t>(std::min<uint64_t>({end - offset_, size, chunk_}));
      if (n == 0) return size_t{0};
      // Generated content has no stored text to copy; its bytes are produced for the current
      // offset straight into the buffer.
      if (content_.generated) {
        fillPattern(content_.seed, offset_, std::span<char>(buffer, n));
      } else {
        std::memcpy(buffer, content_.text.data() + offset_, n);
      }
      offset_ += n;
      return n;
    }
    void close() override { closed_ = true; }

   private:
    Content content_;
    size_t chunk_;
    std::optional<uint64_t> breakAfter_;
    std::optional<uint64_t> shortBody_;
    uint64_t offset_ = 0;
    bool closed_ = false;
  };

  // Records the call and pops its next scripted fault.
  Result<void> enter(std::string call) {
    // The first word is the key into `faults_`, so it has to equal the name given to failNext and
    // passNext.
    std::string method = call.substr(0, call.find(' '));
    // Recorded before the fault is looked up, so calls that fail by script still show in calls().
    calls_.push_back(std::move(call));
    auto it = faults_.find(method);
    if (it != faults_.end() && !it->second.empty()) {
      // Moved out before the pop destroys the entry. An empty entry, queued by passNext, is used
      // up here and the call goes on.
      std::optional<Error> err = std::move(it->second.front());
      it->second.pop_front();
      if (err) return fail(std::move(*err));
    }
    return {};
  }
  Result<void> needSession() const {
    if (sessionUser_.empty())
      return fail(
          mgmt::faultError(mgmt::kFaultNotAuthenticated, "The session is not authenticated."));
    return {};
  }
  // Independent of needSession: ssoLogin opens this session, and a login alone does not.
  Result<void> needSso() const {
    if (!ssoSession_)
      return fail(mgmt::faultError(mgmt::kFaultNotAuthenticated, "No SSO administration session."));
    return {};
  }
  // The session's user must be the operator (administrator role) or hold `privilege` through a
  // permission on the inventory root.
  Result<void> needGuest(const std::string& vmId, const mgmt::GuestAuth& auth,
                         std::string_view privilege) {
    // The order decides which fault is seen when several apply: no session, then a missing
    // privilege, then an unknown VM, then wrong guest credentials.
    BREVIK_CHECK(needSession());
    if (sessionUser_ != operatorUser) {
      bool allowed = false;
      for (const auto& p : permissions_) {
        // Only a permission given to the user directly counts. Group permissions are skipped, so
        // membership through addUsersToGroup does not open guest calls, and the principal must be
        // spelled exactly like the login name.
        if (p.entity != mgmt::kRootFolder || p.principal != sessionUser_ || p.group) continue;
        for (const auto& r : roles_)
          if (r.id == p.roleId &&
              std::find(r.privileges.begin(), r.privileges.end(), privilege) != r.privileges.end())
            allowed = true;
      }
      if (!allowed)
        return fail(mgmt::faultError(
            mgmt::kFaultNoPermission,
            "Permission to perform this operation was denied: " + std::string(privilege)));
    }
    if (!files_.contains(vmId))
      return fail(mgmt::faultError(mgmt::kFaultNotFound, "No VM " + vmId));
    if (guestAuth_ &&
        (auth.username != guestAuth_->username || auth.password != guestAuth_->password))
      return fail(mgmt::faultError(mgmt::kFaultGuestAuth,
                                   "Failed to authenticate with the guest operating system using "
                                   "the supplied credentials."));
    return {};
  }
  Result<Transfer> takeTransfer(const std::string& url, bool upload) {
    const std::string prefix = "https://" + address() + "/guestFile?id=";
    if (!url.starts_with(prefix)) return fail(Error("unknown transfer URL " + url));
    auto it = pending_.find(url.substr(prefix.size()));
    // A URL used in the wrong direction gets the same answer as an unknown one and stays pending
    // for its proper use.
    if (it == pending_.end() || it->second.upload != upload)
      return fail(Error("transfer URL not found (404)"));
    // Copied before the erase, which invalidates the iterator; the erase is what limits the URL to
    // one use.
    Transfer t = it->second;
    pending_.erase(it);
    return t;
  }
  bool meetsPolicy(const std::string& pw) const {
    auto count = [&](auto pred) { return std::count_if(pw.begin(), pw.end(), pred); };
    const int64_t upper = count([](char c) { return c >= 'A' && c <= 'Z'; });
    const int64_t lower = count([](char c) { return c >= 'a' && c <= 'z'; });
    const int64_t digit = count([](char c) { return c >= '0' && c <= '9'; });
    const int64_t special = count([](char c) {
      return std::string_view("!@#$%^&*()-_=+").find(c) != std::string_view::npos;
    });
    // The four classes do not overlap, so their sum equals the length only if each character
    // belongs to one. "Ab 1!" counts 4 of 5 because of the blank and is refused.
    if (upper + lower + digit + special != static_cast<int64_t>(pw.size())) return false;
    int64_t run = 1;
    for (size_t i = 1; i < pw.size(); ++i) {
      // Length of the current run of equal characters. With a limit of 2, "aab" reaches 2 and
      // passes, while "aaa" reaches 3 and is refused. A limit of 0 or less turns the rule off.
      run = pw[i] == pw[i - 1] ? run + 1 : 1;
      if (policy_.maxIdenticalAdjacentCharacters > 0 &&
          run > policy_.maxIdenticalAdjacentCharacters)
        return false;
    }
    // A maximum length of 0 or less means no upper limit. The alphabetic minimum counts both cases
    // together, on top of the separate minimum for each.
    return static_cast<int64_t>(pw.size()) >= policy_.minLength &&
           (policy_.maxLength <= 0 || static_cast<int64_t>(pw.size()) <= policy_.maxLength) &&
           upper >= policy_.minUppercaseCount && lower >= policy_.minLowercaseCount &&
           upper + lower >= policy_.minAlphabeticCount && digit >= policy_.minNumericCount &&
           special >= policy_.minSpecialCharCount;
  }

  // Mutable so that the const inspection methods can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  // Per method name, the script of its next calls: an error fails the call, an empty entry lets it
  // pass.
  std::map<std::string, std::deque<std::optional<Error>>> faults_;
  // Full login name to password, shared by login and issueToken.
  std::map<std::string, std::string> users_;
  std::string sessionUser_;
  bool ssoSession_ = false;
  int tokens_ = 0;
  std::set<std::string> tokensIssued_;
  std::vector<std::string> secrets_;
  std::optional<std::chrono::milliseconds> keepAlive_;
  mgmt::PasswordPolicy policy_;
  // Keyed by the name without its domain, unlike `users_` and the group members.
  std::map<std::string, Person> persons_;
  std::map<std::string, std::vector<std::string>> groups_;
  std::vector<mgmt::Role> roles_;
  int32_t nextRole_ = 1000;
  std::vector<mgmt::Permission> permissions_;
  // VM id to its files by path. A VM exists exactly when it has an entry here, even an empty one.
  std::map<std::string, std::map<std::string, GuestFile>> files_;
  std::optional<mgmt::GuestAuth> guestAuth_;
  // Keyed by the id text at the end of the transfer URL. Uploads and downloads draw ids from the
  // same counter, so they cannot collide.
  std::map<std::string, Transfer> pending_;
  int transfers_ = 0;
  // Entries are kept after a program ends, so started() still reports it and its end can be listed
  // again.
  std::map<int64_t, Process> processes_;
  int64_t nextPid_ = 4711;
};

}  // namespace brevik::bundle::testing
