// The authorization manager: roles (system roles with negative ids, own roles from 100 up) and
// permissions, each giving one principal (a user or a group) one role on one entity.
//
// What a user may do on an entity: the permissions on the entity itself when any names the
// user or one of its groups, else the propagating permissions on the root folder. At one entity
// a permission of the user wins over those of its groups; the roles of several groups add up.
// The administrator role holds every privilege.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fault.hpp"

namespace mgmtsim {

inline constexpr int kAdminRoleId = -1;
inline constexpr std::string_view kRootFolder = "group-d1";

inline constexpr std::string_view kPrivilegeGuestModify = "VirtualMachine.GuestOperations.Modify";
inline constexpr std::string_view kPrivilegeGuestQuery = "VirtualMachine.GuestOperations.Query";
inline constexpr std::string_view kPrivilegeGuestExecute = "VirtualMachine.GuestOperations.Execute";

struct Permission {
  std::string entity;
  std::string principal;  // "name@domain"
  bool group = false;
  int roleId = 0;
  bool propagate = true;
};

class Authorization {
 public:
  // The administrator role on the root folder for `adminPrincipal`, propagating.
  explicit Authorization(const std::string& adminPrincipal);

  Json roleList() const;
  bool roleExists(int id) const;
  // A new role; AlreadyExists when the name is taken.
  Reply<int> addRole(const std::string& name, const std::vector<std::string>& privileges);
  // Removes an own role; with `failIfUsed` a role some permission uses is refused
  // (InvalidState), otherwise its permissions go with it.
  Reply<void> removeRole(int id, bool failIfUsed);
  // Sets permissions on `entity`, each replacing the permission of the same principal (and
  // group flag) there. Principals, roles and the entity are checked by the caller.
  void setPermissions(const std::string& entity, const std::vector<Permission>& permissions);
  // NotFound ("The object or item referred to could not be found.") when there is none.
  Reply<void> removePermission(const std::string& entity, const std::string& principal, bool group);

  // Whether `principal`, a member of `groups`, holds `privilege` on `entity`.
  bool holds(const std::string& principal, const std::vector<std::string>& groups,
             const std::string& entity, std::string_view privilege) const;
  // Whether it holds the administrator role on the root folder.
  bool isAdministrator(const std::string& principal, const std::vector<std::string>& groups) const;

  // Roles and permissions.
  Json describe() const;

 private:
  struct Role {
    std::string name;
    std::vector<std::string> privileges;
  };
  // The roles that apply to the principal on the entity (see the file comment); mu_ held.
  std::vector<int> effectiveRoles(const std::string& principal,
                                  const std::vector<std::string>& groups,
                                  const std::string& entity) const;
  Json permissionsJson() const;  // mu_ held

  mutable std::mutex mu_;
  std::map<int, Role> roles_;
  std::vector<Permission> permissions_;
  int nextRoleId_ = 100;
};

// Every privilege the server knows (what the administrator role lists).
const std::vector<std::string>& allPrivileges();
// Whether a text is shaped like a privilege id ("Group.Sub.Name").
bool privilegeShaped(std::string_view id);

}  // namespace mgmtsim
