/*
 * Keeps roles and permissions in memory and decides what a principal may do on an entity. A check
 * goes from permission entries to role ids in effectiveRoles(), and from there to privileges in
 * holds(). The shared roles_ and permissions_ are guarded by mu_; effectiveRoles() and
 * permissionsJson() take no lock and rely on the caller to hold it.
 */
#include "authz.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace mgmtsim {

// This is the list shown for the Admin role. addRole() checks only the shape of a privilege, so
// other roles may hold ids that are not in it.
const std::vector<std::string>& allPrivileges() {
  static const std::vector<std::string> privileges = {
      "Authorization.ModifyPermissions",
      "Authorization.ModifyRoles",
      "Authorization.ReassignRolePermissions",
      "Global.Diagnostics",
      "Global.Settings",
      "Sessions.TerminateSession",
      "Sessions.ValidateSession",
      "System.Anonymous",
      "System.Read",
      "System.View",
      "VirtualMachine.Config.AdvancedConfig",
      "VirtualMachine.GuestOperations.Execute",
      "VirtualMachine.GuestOperations.Modify",
      "VirtualMachine.GuestOperations.ModifyAliases",
      "VirtualMachine.GuestOperations.Query",
      "VirtualMachine.GuestOperations.QueryAliases",
      "VirtualMachine.Interact.ConsoleInteract",
      "VirtualMachine.Interact.PowerOff",
      "VirtualMachine.Interact.PowerOn",
      "VirtualMachine.Inventory.Create",
      "VirtualMachine.Inventory.Delete",
      "VirtualMachine.Provisioning.GetVmFiles",
      "VirtualMachine.Provisioning.PutVmFiles",
  };
  return privileges;
}

// "System.Read" passes. "System" fails for want of a dot, and ".Read" and "A..B" fail because a
// part is empty.
bool privilegeShaped(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.back() == '.') return false;
  bool dot = false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (c == '.') {
      // i is at least 1 here, because a leading dot was refused above.
      if (id[i - 1] == '.') return false;
      dot = true;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      return false;
    }
  }
  return dot;
}

// The one starting permission gives adminPrincipal, as a user and not a group, the Admin role on
// the root folder. It propagates, so it also reaches entities where no closer entry matches.
Authorization::Authorization(const std::string& adminPrincipal) {
  roles_[kAdminRoleId] = Role{"Admin", allPrivileges()};
  roles_[-2] = Role{"ReadOnly", {"System.Anonymous", "System.Read", "System.View"}};
  roles_[-5] = Role{"NoAccess", {}};
  permissions_.push_back(
      Permission{std::string(kRootFolder), adminPrincipal, false, kAdminRoleId, true});
}

Json Authorization::roleList() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& [id, role] : roles_)
    out.push_back({{"id", id}, {"name", role.name}, {"privileges", role.privileges}});
  return out;
}

bool Authorization::roleExists(int id) const {
  std::lock_guard lock(mu_);
  return roles_.contains(id);
}

Reply<int> Authorization::addRole(const std::string& name,
                                  const std::vector<std::string>& privileges) {
  if (name.empty() || name.size() > 128)
    return refuse("InvalidArgument", "A specified parameter was not correct: name");
  for (const auto& p : privileges)
    if (!privilegeShaped(p))
      return refuse("InvalidArgument",
                    fmt::format("A specified parameter was not correct: privilege \"{}\"", p));
  std::vector<std::string> unique;
  // Repeats are dropped and the first occurrence keeps its place: A.x, B.y, A.x becomes A.x, B.y.
  for (const auto& p : privileges)
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  std::lock_guard lock(mu_);
  for (const auto& [id, role] : roles_)
    if (role.name == name)
      return refuse("AlreadyExists", fmt::format("The role \"{}\" already exists.", name));
  // Taken after the name check, so a refused request uses up no id.
  int id = nextRoleId_++;
  roles_[id] = Role{name, std::move(unique)};
  return id;
}

Reply<void> Authorization::removeRole(int id, bool failIfUsed) {
  std::lock_guard lock(mu_);
  if (!roles_.contains(id)) return refuse("NotFound", std::string(kNotFoundMessage));
  // Unknown ids were answered above, so -2 gives InvalidArgument while a negative id without a
  // role gives NotFound.
  if (id < 0)
    return refuse(
        "InvalidArgument",
        fmt::format("A specified parameter was not correct: role {} is a system role", id));
  bool used = std::any_of(permissions_.begin(), permissions_.end(),
                          [&](const Permission& p) { return p.roleId == id; });
  if (used && failIfUsed)
    return refuse("InvalidState",
                  fmt::format("The role \"{}\" is in use by permissions.", roles_[id].name));
  // Permissions go with the role, so none is left pointing to the removed id.
  std::erase_if(permissions_, [&](const Permission& p) { return p.roleId == id; });
  roles_.erase(id);
  return {};
}

void Authorization::setPermissions(const std::string& entity,
                                   const std::vector<Permission>& permissions) {
  std::lock_guard lock(mu_);
  for (const auto& p : permissions) {
    // Only an entry with the same principal and group flag is replaced; others on the entity stay.
    // If the list names a principal twice, the later item wins.
    std::erase_if(permissions_, [&](const Permission& q) {
      return q.entity == entity && q.principal == p.principal && q.group == p.group;
    });
    Permission copy = p;
    copy.entity = entity;
    permissions_.push_back(std::move(copy));
  }
}

Reply<void> Authorization::removePermission(const std::string& entity, const std::string& principal,
                                            bool group) {
  std::lock_guard lock(mu_);
  size_t removed = std::erase_if(permissions_, [&](const Permission& q) {
    return q.entity == entity && q.principal == principal && q.group == group;
  });
  if (removed == 0) return refuse("NotFound", std::string(kNotFoundMessage));
  return {};
}

// Looks at the entity first, then at the root folder, with no level between. The first level with
// a match ends the search, and there the principal's own entries hide those of its groups.
// NoAccess on an entity therefore beats Admin on the root.
std::vector<int> Authorization::effectiveRoles(const std::string& principal,
                                               const std::vector<std::string>& groups,
                                               const std::string& entity) const {
  std::vector<std::string> levels = {entity};
  if (entity != kRootFolder) levels.emplace_back(kRootFolder);
  for (const auto& level : levels) {
    // A root entry reaches other entities only if it propagates; when the root itself is asked
    // about, the flag does not matter.
    bool inherited = level != entity;
    std::vector<int> own, viaGroups;
    for (const auto& p : permissions_) {
      if (p.entity != level || (inherited && !p.propagate)) continue;
      if (!p.group && p.principal == principal) own.push_back(p.roleId);
      if (p.group && std::find(groups.begin(), groups.end(), p.principal) != groups.end())
        viaGroups.push_back(p.roleId);
    }
    if (!own.empty()) return own;
    if (!viaGroups.empty()) return viaGroups;
  }
  return {};
}

bool Authorization::holds(const std::string& principal, const std::vector<std::string>& groups,
                          const std::string& entity, std::string_view privilege) const {
  std::lock_guard lock(mu_);
  for (int id : effectiveRoles(principal, groups, entity)) {
    // Admin is granted without a look at its list, so it also holds privileges outside
    // allPrivileges().
    if (id == kAdminRoleId) return true;
    auto it = roles_.find(id);
    // setPermissions() stores role ids without looking them up; an id with no role grants nothing.
    if (it == roles_.end()) continue;
    const auto& privs = it->second.privileges;
    if (std::find(privs.begin(), privs.end(), privilege) != privs.end()) return true;
  }
  return false;
}

// Only the root folder counts. Admin on another entity is not enough, and a lesser role of the
// principal's own on the root hides Admin given through a group.
bool Authorization::isAdministrator(const std::string& principal,
                                    const std::vector<std::string>& groups) const {
  std::lock_guard lock(mu_);
  auto roles = effectiveRoles(principal, groups, std::string(kRootFolder));
  return std::find(roles.begin(), roles.end(), kAdminRoleId) != roles.end();
}

Json Authorization::permissionsJson() const {
  Json out = Json::array();
  for (const auto& p : permissions_)
    out.push_back({{"entity", p.entity},
                   {"principal", p.principal},
                   {"group", p.group},
                   {"roleId", p.roleId},
                   {"propagate", p.propagate}});
  return out;
}

Json Authorization::describe() const {
  // roleList() takes and releases mu_ itself, so it runs before the lock that permissionsJson()
  // needs.
  Json roles = roleList();
  std::lock_guard lock(mu_);
  return {{"roles", roles}, {"permissions", permissionsJson()}};
}

}  // namespace mgmtsim
