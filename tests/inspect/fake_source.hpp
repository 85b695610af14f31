// An in-memory object source for discovery, loaded from the YAML files of testdata/.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "inspect/discovery.hpp"
#include "util/text.hpp"

namespace brevik::inspect {

// Objects in memory, served the way the Supervisor serves them: known kinds by kind, any
// resource by the group and plural of its CustomResourceDefinition.
class FakeSource final : public ObjectSource {
 public:
  explicit FakeSource(std::vector<Json> objects) : objects_(std::move(objects)) {}

  // The first argument is ignored, so an object is found whichever value is passed there.
  // Definitions are cluster-scoped and match without a namespace. The call is logged before the
  // search, so failed reads are in the log too.
  Result<Json> get(std::string_view, std::string_view kind, std::string_view ns,
                   std::string_view name) override {
    calls.push_back(fmt::format("get {} {}", kind, name));
    for (const auto& o : objects_) {
      if (o.value("kind", "") == kind && meta(o, "name") == name &&
          (kind == "CustomResourceDefinition" || meta(o, "namespace") == ns)) {
        return o;
      }
    }
    // Tests expect this text literally, for example: Cluster "nope" not found.
    return fail(fmt::format("{} {} not found", kind, text::quote(name)), ErrorKind::NotFound);
  }

  Result<std::vector<Json>> list(std::string_view, std::string_view kind, std::string_view ns,
                                 std::string_view selector) override {
    calls.push_back(fmt::format("list {}", kind));
    // Checked after logging, so a refused list still counts as a call. Forbidden keeps it distinct
    // from the NotFound of a missing object.
    if (failList == kind) return fail(fmt::format("failed to list {}", kind), ErrorKind::Forbidden);
    std::vector<Json> out;
    for (const auto& o : objects_) {
      if (o.value("kind", "") != kind) continue;
      // An empty namespace matches only objects without one here, whereas listResource takes it to
      // mean all namespaces.
      if (kind != "CustomResourceDefinition" && meta(o, "namespace") != ns) continue;
      if (!matches(o, selector)) continue;
      out.push_back(o);
    }
    return out;
  }

  Result<Json> getResource(const kube::GroupVersionResource& gvr, std::string_view ns,
                           std::string_view name) override {
    // Group, version and plural are logged as asked for, which lets tests see the version
    // discovery chose.
    calls.push_back(
        fmt::format("resource {}/{}/{} {}", gvr.group, gvr.version, gvr.resource, name));
    // Empty when no definition has this group and plural; an object with a kind then cannot match,
    // and the call ends in NotFound.
    const std::string kind = kindOf(gvr);
    for (const auto& o : objects_) {
      if (o.value("kind", "") == kind && meta(o, "name") == name && meta(o, "namespace") == ns) {
        // The object is returned under the requested version whatever version the data file gives
        // it, without any conversion of its fields. Working on a copy keeps the stored object
        // unchanged for later calls.
        Json copy = o;
        copy["apiVersion"] = gvr.group + "/" + gvr.version;
        return copy;
      }
    }
    return fail("not found", ErrorKind::NotFound);
  }

  // Items of the list carry no kind, as a server's may not.
  Result<std::vector<Json>> listResource(const kube::GroupVersionResource& gvr,
                                         std::string_view ns,
                                         std::string_view selector) override {
    calls.push_back(fmt::format("list resource {}/{}/{} {}", gvr.group, gvr.version,
                                gvr.resource, selector));
    if (failList == gvr.resource) {
      return fail(fmt::format("failed to list {}", gvr.resource), ErrorKind::Forbidden);
    }
    const std::string kind = kindOf(gvr);
    std::vector<Json> out;
    for (const auto& o : objects_) {
      // An empty namespace lists across all namespaces.
      if (o.value("kind", "") != kind || (!ns.empty() && meta(o, "namespace") != ns)) continue;
      if (!matches(o, selector)) continue;
      Json copy = o;
      copy.erase("kind");
      copy["apiVersion"] = gvr.group + "/" + gvr.version;
      out.push_back(std::move(copy));
    }
    return out;
  }

  // One entry for each call of the four methods above, in call order and including failed ones.
  std::vector<std::string> calls;
  std::string failList;  // a kind, or the resource (plural) of listResource

 private:
  // "key=value" or empty.
  static bool matches(const Json& o, std::string_view selector) {
    if (selector.empty()) return true;
    auto eq = selector.find('=');
    const Json* labels = kube::lookup(o, "metadata.labels");
    // Splits at the first '=': "app=web" has it at 3, giving key "app" and value "web". No other
    // selector syntax is understood.
    std::string key(selector.substr(0, eq)), value(selector.substr(eq + 1));
    return labels != nullptr && labels->contains(key) && (*labels)[key] == value;
  }
  // Maps a plural back to its kind by searching the definitions among the objects. It relies on
  // each definition it passes having a group, and on a plural and kind where the group matches.
  std::string kindOf(const kube::GroupVersionResource& gvr) const {
    for (const auto& o : objects_) {
      if (o.value("kind", "") == "CustomResourceDefinition" &&
          kube::lookup(o, "spec.group")->get<std::string>() == gvr.group &&
          kube::lookup(o, "spec.names.plural")->get<std::string>() == gvr.resource) {
        return kube::lookup(o, "spec.names.kind")->get<std::string>();
      }
    }
    return "";
  }
  static std::string meta(const Json& o, const char* key) {
    const Json* v = kube::lookup(o, std::string("metadata.") + key);
    // A missing or non-string field reads as empty, so a comparison with a real name fails instead
    // of throwing.
    return v != nullptr && v->is_string() ? v->get<std::string>() : "";
  }
  std::vector<Json> objects_;
};

// The objects of the test data file, with every definition the simulator would serve.
inline std::vector<Json> loadObjects(const std::string& file) {
  std::vector<Json> all;
  // The objects of the test file come before the definitions, and get returns the first match in
  // this order.
  for (const std::string& f : {file, std::string("crds.yaml"), std::string("fake-crds.yaml")}) {
    std::ifstream in(std::string(TESTS_SOURCE_DIR) + "/inspect/testdata/" + f);
    std::stringstream ss;
    ss << in.rdbuf();
    auto docs = yaml::parseAll(ss.str());
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // file that does not parse is reported and the others are still loaded.
    EXPECT_TRUE(docs) << f << ": " << (docs ? "" : docs.error().message());
    if (docs) all.insert(all.end(), docs->begin(), docs->end());
  }
  return all;
}

}  // namespace brevik::inspect
