// The SSO directory: one domain of person users, the groups "Administrators" and
// "ServiceProviderUsers", and the local password policy. Passwords are kept as salted keyed
// hashes only.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fault.hpp"
#include "secrets.hpp"

namespace mgmtsim {

inline constexpr std::string_view kAdministratorsGroup = "Administrators";
inline constexpr std::string_view kServiceProviderUsersGroup = "ServiceProviderUsers";
// The characters the password policy counts as special; any character outside letters, digits
// and these is refused.
inline constexpr std::string_view kSpecialCharacters = "!@#$%^&*()-_=+";

struct PasswordPolicy {
  int minLength = 8;
  int maxLength = 20;
  int minAlphabeticCount = 2;
  int minUppercaseCount = 1;
  int minLowercaseCount = 1;
  int minNumericCount = 1;
  int minSpecialCharCount = 1;
  int maxIdenticalAdjacentCharacters = 2;  // 0: no limit
};

Json policyJson(const PasswordPolicy& policy);
// `base` with the values of a JSON object (any subset of the eight), checked for consistency.
[[nodiscard]] brevik::Result<PasswordPolicy> policyFromJson(const Json& values,
                                                            PasswordPolicy base = {});
// The same from "minLength=12,minSpecialCharCount=2" (the --password-policy option).
[[nodiscard]] brevik::Result<PasswordPolicy> policyFromSpec(std::string_view spec,
                                                            PasswordPolicy base = {});
// Why `password` breaks `policy`, or nothing when it keeps it.
std::optional<std::string> policyViolation(const PasswordPolicy& policy, std::string_view password);

struct PersonDetails {
  std::string firstName;
  std::string lastName;
  std::string emailAddress;
  std::string description;
};

class Directory {
 public:
  // The administrator `adminName`@`domain`, a member of Administrators.
  Directory(std::string domain, std::string adminName, std::string_view adminPassword);

  const std::string& domain() const { return domain_; }
  std::string adminPrincipal() const { return adminName_ + "@" + domain_; }
  // "name@domain" (the domain matched without regard to case) or a bare name of this domain
  // as the canonical principal "name@<domain>"; nothing for another domain or a malformed name.
  std::optional<std::string> principal(std::string_view userName) const;
  // The principal of a person user whose password is `password`; InvalidLogin otherwise.
  Reply<std::string> authenticate(std::string_view userName, std::string_view password) const;

  // Creates a person user. The policy is checked unless `seed` (control calls seed accounts).
  Reply<void> createUser(const std::string& name, const PersonDetails& details,
                         std::string_view password, bool seed = false);
  Reply<Json> findUser(const std::string& name) const;
  // Adds person users ({name, domain}) to a group.
  Reply<void> addToGroup(const std::string& group,
                         const std::vector<std::pair<std::string, std::string>>& users);
  // Deletes a person user and its group memberships; its principal.
  Reply<std::string> deletePrincipal(const std::string& name);

  bool userExists(const std::string& principal) const;
  bool groupExists(const std::string& principal) const;  // "Group@domain"
  // The groups of a principal, as principals ("Administrators@corp.local").
  std::vector<std::string> groupsOf(const std::string& principal) const;
  bool isMember(const std::string& principal, std::string_view group) const;

  PasswordPolicy policy() const;
  void setPolicy(const PasswordPolicy& policy);

  // Users with their groups (no passwords), and groups with their members.
  Json describe() const;

 private:
  struct User {
    PersonDetails details;
    PasswordHash password;
  };
  std::optional<std::string> localName(const std::string& principal) const;

  const std::string domain_;
  const std::string adminName_;
  mutable std::mutex mu_;
  std::map<std::string, User> users_;                    // by name
  std::map<std::string, std::set<std::string>> groups_;  // members by group name
  PasswordPolicy policy_;
};

}  // namespace mgmtsim
