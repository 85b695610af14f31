/*
 * Holds the users, groups and password policy of one domain in memory, and reads, checks and
 * reports such policies. A textual policy becomes JSON, is laid over a base policy and is then
 * checked as a whole. Directory calls that take a principal first reduce it to a local name
 * without locking, then look that name up under mu_. Domains compare without regard to case, but
 * user and group names must match exactly.
 */
#include "sso.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <charconv>

namespace mgmtsim {

using brevik::ErrorKind;
using brevik::fail;
using brevik::Result;

namespace {

// Ties a policy value's external name to its struct member, so reading, range checks and output
// all run from one table.
struct Field {
  std::string_view name;
  int PasswordPolicy::*member;
};
// A value left out of this table would be refused as unknown on input, skipped by the range check
// and missing from the output.
constexpr std::array<Field, 8> kFields = {{
    {"minLength", &PasswordPolicy::minLength},
    {"maxLength", &PasswordPolicy::maxLength},
    {"minAlphabeticCount", &PasswordPolicy::minAlphabeticCount},
    {"minUppercaseCount", &PasswordPolicy::minUppercaseCount},
    {"minLowercaseCount", &PasswordPolicy::minLowercaseCount},
    {"minNumericCount", &PasswordPolicy::minNumericCount},
    {"minSpecialCharCount", &PasswordPolicy::minSpecialCharCount},
    {"maxIdenticalAdjacentCharacters", &PasswordPolicy::maxIdenticalAdjacentCharacters},
}};

// The name must match exactly, case included; a null member pointer means there is no such value.
int PasswordPolicy::*fieldOf(std::string_view name) {
  for (const auto& f : kFields)
    if (f.name == name) return f.member;
  return nullptr;
}

Result<PasswordPolicy> checked(const PasswordPolicy& p) {
  // Bounding each value first also keeps the sums below small, far from int overflow.
  for (const auto& f : kFields)
    if (p.*f.member < 0 || p.*f.member > 1000)
      return fail(fmt::format("password policy: {} must be between 0 and 1000", f.name),
                  ErrorKind::Invalid);
  if (p.maxLength < 1 || p.minLength > p.maxLength)
    return fail("password policy: minLength must not exceed maxLength, which is at least 1",
                ErrorKind::Invalid);
  // Uppercase and lowercase letters count as alphabetic too, so the larger demand decides. With
  // minimums of 2 alphabetic, 1 uppercase and 2 lowercase, letters is max(2, 3) = 3; adding 1
  // digit and 1 special character makes 5, which a maxLength of 4 refuses.
  int letters = std::max(p.minAlphabeticCount, p.minUppercaseCount + p.minLowercaseCount);
  if (letters + p.minNumericCount + p.minSpecialCharCount > p.maxLength)
    return fail("password policy: no password of maxLength characters can meet the minimum counts",
                ErrorKind::Invalid);
  return p;
}

// Refusing '@' keeps the split between name and domain in a principal unambiguous.
bool validUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The cast matters: isalnum is undefined for negative values other than EOF, which a plain
    // char can hold.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  }
  return true;
}

}  // namespace

Json policyJson(const PasswordPolicy& policy) {
  Json out = Json::object();
  for (const auto& f : kFields) out[std::string(f.name)] = policy.*f.member;
  return out;
}

// Keys that are absent keep their value from base. As base is a copy, a failure halfway leaves the
// caller's policy untouched.
Result<PasswordPolicy> policyFromJson(const Json& values, PasswordPolicy base) {
  if (!values.is_object())
    return fail("password policy: a JSON object is needed", ErrorKind::Invalid);
  for (const auto& [key, value] : values.items()) {
    auto member = fieldOf(key);
    if (!member)
      return fail(fmt::format("password policy: unknown value \"{}\"", key), ErrorKind::Invalid);
    if (!value.is_number_integer())
      return fail(fmt::format("password policy: {} is a whole number", key), ErrorKind::Invalid);
    int64_t v = value.get<int64_t>();
    // Checked while still 64 bits wide, so the narrowing below cannot turn a huge number into an
    // acceptable one.
    if (v < 0 || v > 1000)
      return fail(fmt::format("password policy: {} must be between 0 and 1000", key),
                  ErrorKind::Invalid);
    base.*member = static_cast<int>(v);
  }
  // Limits that depend on each other are compared only once all keys are applied, so key order
  // does not matter. Over a base of 8 to 20, minLength 25 with maxLength 30 passes, though 25
  // alone would exceed the old maximum.
  return checked(base);
}

// Reads a list such as "minLength=8,maxLength=20" into JSON and leaves names and ranges to
// policyFromJson. An empty spec yields base, still subject to the checks; when a key is repeated,
// the last value wins.
Result<PasswordPolicy> policyFromSpec(std::string_view spec, PasswordPolicy base) {
  Json values = Json::object();
  size_t pos = 0;
  // pos may equal the size after a trailing comma; the empty part found there is then refused as
  // not being key=value.
  while (pos <= spec.size() && !spec.empty()) {
    size_t comma = spec.find(',', pos);
    std::string_view part =
        spec.substr(pos, comma == std::string_view::npos ? spec.npos : comma - pos);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      return fail(fmt::format("password policy: \"{}\" is not key=value", part),
                  ErrorKind::Invalid);
    std::string_view text = part.substr(eq + 1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Comparing p with the end refuses trailing text such as "8x", where from_chars would stop
    // after the 8 and report success. Empty text fails through ec.
    if (ec != std::errc() || p != text.data() + text.size())
      return fail(
          fmt::format("password policy: {} needs a number, not \"{}\"", part.substr(0, eq), text),
          ErrorKind::Invalid);
    values[std::string(part.substr(0, eq))] = v;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return policyFromJson(values, base);
}

// Returns the first broken rule as a phrase that createUser puts into its message, or nullopt when
// the password passes. A forbidden character is reported ahead of any length or count, since the
// scan runs first.
std::optional<std::string> policyViolation(const PasswordPolicy& p, std::string_view password) {
  int n = static_cast<int>(password.size());
  int upper = 0, lower = 0, digits = 0, special = 0;
  int run = 0, longestRun = 0;
  for (size_t i = 0; i < password.size(); ++i) {
    char c = password[i];
    unsigned char u = static_cast<unsigned char>(c);
    // The classification functions depend on the locale; the bound of 128 keeps letters and digits
    // to ASCII.
    if (std::isupper(u) && u < 128) {
      ++upper;
    } else if (std::islower(u) && u < 128) {
      ++lower;
    } else if (std::isdigit(u) && u < 128) {
      ++digits;
    } else if (kSpecialCharacters.find(c) != std::string_view::npos) {
      ++special;
    } else {
      return "it holds a character that is not allowed (letters, digits and " +
             std::string(kSpecialCharacters) + " are)";
    }
    // For "aabbb" run goes 1, 2, 1, 2, 3, so longestRun is 3 and a limit of 2 refuses it.
    run = i > 0 && password[i - 1] == c ? run + 1 : 1;
    longestRun = std::max(longestRun, run);
  }
  if (n < p.minLength) return fmt::format("it is shorter than {} characters", p.minLength);
  if (n > p.maxLength) return fmt::format("it is longer than {} characters", p.maxLength);
  if (upper + lower < p.minAlphabeticCount)
    return fmt::format("it has fewer than {} letters", p.minAlphabeticCount);
  if (upper < p.minUppercaseCount)
    return fmt::format("it has fewer than {} uppercase letters", p.minUppercaseCount);
  if (lower < p.minLowercaseCount)
    return fmt::format("it has fewer than {} lowercase letters", p.minLowercaseCount);
  if (digits < p.minNumericCount)
    return fmt::format("it has fewer than {} digits", p.minNumericCount);
  if (special < p.minSpecialCharCount)
    return fmt::format("it has fewer than {} special characters", p.minSpecialCharCount);
  // Zero switches the limit on repeats off.
  if (p.maxIdenticalAdjacentCharacters > 0 && longestRun > p.maxIdenticalAdjacentCharacters)
    return fmt::format("it repeats a character more than {} times in a row",
                       p.maxIdenticalAdjacentCharacters);
  return std::nullopt;
}

Directory::Directory(std::string domain, std::string adminName, std::string_view adminPassword)
    : domain_(std::move(domain)), adminName_(std::move(adminName)) {
  // Uses the member, as the parameter adminName has been moved from. The administrator's password
  // is not measured against the policy.
  users_[adminName_] =
      User{{"Administrator", "", "", "The administrator"}, PasswordHash(adminPassword)};
  groups_[std::string(kAdministratorsGroup)] = {adminName_};
  groups_[std::string(kServiceProviderUsersGroup)] = {};
}

std::optional<std::string> Directory::principal(std::string_view userName) const {
  std::string_view name = userName;
  // Splitting at the last '@' leaves any earlier one in the name, where validUserName refuses it.
  if (auto at = userName.rfind('@'); at != std::string_view::npos) {
    std::string_view domain = userName.substr(at + 1);
    // Sizes are compared first because strncasecmp looks only at the given length: "corp" would
    // otherwise match the start of "corp.local".
    if (domain.size() != domain_.size() ||
        strncasecmp(domain.data(), domain_.data(), domain.size()) != 0)
      return std::nullopt;
    name = userName.substr(0, at);
  }
  if (!validUserName(name)) return std::nullopt;
  return std::string(name) + "@" + domain_;
}

std::optional<std::string> Directory::localName(const std::string& principal) const {
  auto canonical = this->principal(principal);
  if (!canonical) return std::nullopt;
  return canonical->substr(0, canonical->rfind('@'));
}

// A malformed name, a foreign domain, an unknown user and a wrong password all get the same
// refusal, so the reply does not tell which it was. Success returns the canonical principal, not
// the spelling typed.
Reply<std::string> Directory::authenticate(std::string_view userName,
                                           std::string_view password) const {
  auto canonical = principal(userName);
  if (canonical) {
    std::string name = canonical->substr(0, canonical->rfind('@'));
    std::lock_guard lock(mu_);
    auto it = users_.find(name);
    if (it != users_.end() && it->second.password.matches(password)) return *canonical;
  }
  return refuse("InvalidLogin", std::string(kInvalidLoginMessage));
}

Reply<void> Directory::createUser(const std::string& name, const PersonDetails& details,
                                  std::string_view password, bool seed) {
  if (!validUserName(name))
    return refuse("InvalidArgument",
                  fmt::format("A specified parameter was not correct: name \"{}\" (1 to 64 "
                              "letters, digits, '.', '_' or '-')",
                              name));
  // Held from the duplicate check to the insertion, so of two simultaneous calls for one name only
  // one can succeed.
  std::lock_guard lock(mu_);
  if (users_.contains(name))
    return refuse("AlreadyExists", fmt::format("The user {}@{} already exists.", name, domain_));
  // A seeded user skips the password policy, but not the name and duplicate checks.
  if (!seed) {
    if (auto why = policyViolation(policy_, password))
      return refuse("InvalidPassword",
                    fmt::format("The password does not satisfy the password policy: {}.", *why));
  }
  users_[name] = User{details, PasswordHash(password)};
  return {};
}

Reply<Json> Directory::findUser(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (!users_.contains(name)) return refuse("NotFound", std::string(kNotFoundMessage));
  return Json{{"name", name}, {"domain", domain_}};
}

Reply<void> Directory::addToGroup(const std::string& group,
                                  const std::vector<std::pair<std::string, std::string>>& users) {
  std::lock_guard lock(mu_);
  auto g = groups_.find(group);
  if (g == groups_.end()) return refuse("NotFound", std::string(kNotFoundMessage));
  // Every user is checked before the first is added, so a refusal leaves the group unchanged.
  for (const auto& [name, domain] : users) {
    if (strcasecmp(domain.c_str(), domain_.c_str()) != 0 || !users_.contains(name))
      return refuse("NotFound", std::string(kNotFoundMessage));
  }
  for (const auto& [name, domain] : users) g->second.insert(name);
  return {};
}

Reply<std::string> Directory::deletePrincipal(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!users_.contains(name)) return refuse("NotFound", std::string(kNotFoundMessage));
  if (name == adminName_)
    return refuse("InvalidArgument",
                  "A specified parameter was not correct: the administrator "
                  "cannot be deleted.");
  users_.erase(name);
  // Memberships go together with the user; otherwise a later user of the same name would inherit
  // them.
  for (auto& [group, members] : groups_) members.erase(name);
  return name + "@" + domain_;
}

bool Directory::userExists(const std::string& principal) const {
  auto name = localName(principal);
  std::lock_guard lock(mu_);
  // An unusable principal leaves name empty, and the test short-circuits before dereferencing it.
  return name && users_.contains(*name);
}

bool Directory::groupExists(const std::string& principal) const {
  auto name = localName(principal);
  std::lock_guard lock(mu_);
  return name && groups_.contains(*name);
}

// Groups come back as principals with the domain attached, whereas isMember takes a bare group
// name. An unusable principal belongs to no group.
std::vector<std::string> Directory::groupsOf(const std::string& principal) const {
  std::vector<std::string> out;
  auto name = localName(principal);
  if (!name) return out;
  std::lock_guard lock(mu_);
  for (const auto& [group, members] : groups_)
    if (members.contains(*name)) out.push_back(group + "@" + domain_);
  return out;
}

bool Directory::isMember(const std::string& principal, std::string_view group) const {
  auto name = localName(principal);
  if (!name) return false;
  std::lock_guard lock(mu_);
  auto g = groups_.find(std::string(group));
  return g != groups_.end() && g->second.contains(*name);
}

PasswordPolicy Directory::policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

// Stores the policy as given, without the checks that policyFromJson makes. It applies to users
// created from now on; stored passwords are not examined again.
void Directory::setPolicy(const PasswordPolicy& policy) {
  std::lock_guard lock(mu_);
  policy_ = policy;
}

Json Directory::describe() const {
  // One lock spans the whole report, so users, groups and policy belong to the same moment.
  // policy_ is read directly below because policy() would lock mu_ again.
  std::lock_guard lock(mu_);
  Json users = Json::array();
  for (const auto& [name, user] : users_) {
    Json groups = Json::array();
    for (const auto& [group, members] : groups_)
      if (members.contains(name)) groups.push_back(group);
    users.push_back({{"name", name},
                     {"domain", domain_},
                     {"principal", name + "@" + domain_},
                     {"details",
                      {{"firstName", user.details.firstName},
                       {"lastName", user.details.lastName},
                       {"emailAddress", user.details.emailAddress},
                       {"description", user.details.description}}},
                     {"groups", groups}});
  }
  Json groups = Json::object();
  for (const auto& [group, members] : groups_) groups[group] = Json(members);
  return {{"domain", domain_},
          {"users", users},
          {"groups", groups},
          {"passwordPolicy", policyJson(policy_)}};
}

}  // namespace mgmtsim
