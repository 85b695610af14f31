/*
 * Applies three kinds of patch text to a JSON document and returns a changed copy, leaving the
 * target untouched. Each entry point parses the text and checks its top-level shape first, so
 * malformed input ends as BadRequest before any merging starts. Merge and JSON patches are then
 * carried out by the JSON library, while strategic patches go through strategic and mergeList,
 * which call each other as they descend into nested maps and keyed lists.
 */
#include "patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

namespace sim {

using brevik::ErrorKind;
using brevik::fail;
using brevik::Json;
using brevik::Result;

namespace {

Result<Json> parsePatch(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(fmt::format("error decoding patch: {}", e.what()), ErrorKind::BadRequest);
  }
}

// List fields whose items merge by a key instead of being replaced.
const std::map<std::string, std::string, std::less<>>& mergeKeys() {
  // Looked up by field name alone, at any depth and for any kind, so a new entry changes how every
  // list under that name merges.
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"ownerReferences", "uid"},
      {"conditions", "type"},
      {"containers", "name"},
      {"initContainers", "name"},
      {"env", "name"},
      {"volumes", "name"},
      {"volumeMounts", "mountPath"},
      {"imagePullSecrets", "name"},
      {"ports", "containerPort"},
  };
  return keys;
}

bool isPrimitiveSet(std::string_view field) {
  return field == "finalizers";
}

Json strategic(Json target, const Json& patch);

// Works on a copy of the target list: matched items are updated in place, unmentioned ones keep
// their position and new ones go to the end. With key `name`, target [a, b] and patch [b, c] give
// [a, merged b, c].
Json mergeList(const Json& target, const Json& patch, const std::string& key) {
  Json out = target.is_array() ? target : Json::array();
  for (const auto& item : patch) {
    // Without the merge key there is nothing to match on, so the item is appended even if an equal
    // one is present.
    if (!item.is_object() || !item.contains(key)) {
      out.push_back(item);
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const Json& e) {
      return e.is_object() && e.contains(key) && e[key] == item[key];
    });
    bool del = item.value("$patch", "") == "delete";
    if (del) {
      if (it != out.end()) out.erase(it);
    } else if (it != out.end()) {
      *it = strategic(*it, item);
    } else {
      Json clean = item;
      clean.erase("$patch");
      out.push_back(clean);
    }
  }
  return out;
}

Json strategic(Json target, const Json& patch) {
  if (!patch.is_object()) return patch;
  if (patch.value("$patch", "") == "replace") {
    Json out = patch;
    out.erase("$patch");
    return out;
  }
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "$patch" || k == "$retainKeys" || k.starts_with("$setElementOrder/")) continue;
    if (k.starts_with("$deleteFromPrimitiveList/")) {
      std::string field = k.substr(std::string_view("$deleteFromPrimitiveList/").size());
      if (target.contains(field) && target[field].is_array() && v.is_array()) {
        Json kept = Json::array();
        // Keeps the order of what remains: [a, b, c] with a delete list of [b] becomes [a, c].
        for (const auto& e : target[field])
          if (std::find(v.begin(), v.end(), e) == v.end()) kept.push_back(e);
        target[field] = kept;
      }
      continue;
    }
    // Null removes the field; erasing an absent key does nothing.
    if (v.is_null()) {
      target.erase(k);
    } else if (v.is_object()) {
      if (v.value("$patch", "") == "delete") {
        target.erase(k);
      } else {
        target[k] = strategic(target.contains(k) ? target[k] : Json(), v);
      }
    } else if (v.is_array() && mergeKeys().count(k)) {
      target[k] =
          mergeList(target.contains(k) ? target[k] : Json(), v, mergeKeys().find(k)->second);
    } else if (v.is_array() && isPrimitiveSet(k)) {
      // Set union in target order: [a, b] patched with [b, c] becomes [a, b, c], so repeating a
      // patch adds nothing.
      Json out = target.contains(k) && target[k].is_array() ? target[k] : Json::array();
      for (const auto& e : v)
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
      target[k] = out;
    } else {
      target[k] = v;
    }
  }
  return target;
}

}  // namespace

Result<Json> applyMergePatch(const Json& target, std::string_view patch) {
  auto p = parsePatch(patch);
  if (!p) return fail(p.error());
  if (!p->is_object())
    return fail("error decoding patch: a merge patch must be a JSON object", ErrorKind::BadRequest);
  Json out = target;
  out.merge_patch(*p);
  return out;
}

Result<Json> applyJsonPatch(const Json& target, std::string_view patch) {
  auto p = parsePatch(patch);
  if (!p) return fail(p.error());
  if (!p->is_array())
    return fail("error decoding patch: a JSON patch must be a list of operations",
                ErrorKind::BadRequest);
  try {
    // The library patches a copy, so when a later operation throws, the effects of the earlier
    // ones are discarded with it.
    return target.patch(*p);
  } catch (const Json::exception& e) {
    // Operations that do not apply (a missing path, a failed test) are 422 on the API server.
    return fail(
        fmt::format("the server rejected our request due to an error in our request: {}", e.what()),
        ErrorKind::Invalid);
  }
}

Result<Json> applyStrategicMergePatch(const Json& target, std::string_view patch) {
  auto p = parsePatch(patch);
  if (!p) return fail(p.error());
  if (!p->is_object())
    return fail("error decoding patch: a strategic merge patch must be a JSON object",
                ErrorKind::BadRequest);
  return strategic(target, *p);
}

}  // namespace sim
