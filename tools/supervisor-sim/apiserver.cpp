/*
 * Answers Kubernetes API requests over the objects and types held in store_. handle guards serve,
 * which splits the path and passes it to discovery, openapi or resource; resource turns the method
 * into a store call and hands reads of a collection to list or watch. Failures become Status
 * bodies through statusResponse, which takes the HTTP code from httpCodeOf and the reason from
 * that code. Objects go out through serveText, or through tableBody when the client asks for a
 * Table. A watch outlives the call that made it: its answer carries a function that runs until the
 * client leaves, the time is up or stop is called.
 */
#include "apiserver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "util/text.hpp"

namespace sim {

using brevik::fail;

namespace {

const std::vector<std::string> kVerbs = {"create", "delete", "deletecollection", "get",
                                         "list",   "patch",  "update",           "watch"};
const std::vector<std::string> kStatusVerbs = {"get", "patch", "update"};

// Two error kinds share 409, so the code alone cannot tell a name already taken from a conflicting
// write; that is why the error is passed in as well. An unlisted code reads as InternalError.
std::string_view reasonOf(int code, const Error& e) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return e.is(ErrorKind::AlreadyExists) ? "AlreadyExists" : "Conflict";
    case 410:
      return "Expired";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "InternalError";
  }
}

// Empty parts are dropped, so "/api//v1/" and "/api/v1" take the same route. The path "/" gives an
// empty list, which serve answers with the index of paths.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  for (auto& p : brevik::text::split(path, "/"))
    if (!p.empty()) out.push_back(p);
  return out;
}

// Kubernetes' short human durations (the AGE column).
std::string humanDuration(std::chrono::seconds d) {
  long s = d.count();
  // One second of clock difference is forgiven: -1 falls through to "0s", while -2 and below is
  // "<invalid>".
  if (s < -1) return "<invalid>";
  if (s < 0) return "0s";
  if (s < 120) return fmt::format("{}s", s);
  long m = s / 60;
  // Below ten minutes the seconds are kept unless they are zero: 125 seconds gives "2m5s" and 180
  // gives "3m". The larger units follow the same pattern, with a second unit in the lower part of
  // their range and none above it.
  if (m < 10) return s % 60 == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, s % 60);
  if (m < 180) return fmt::format("{}m", m);
  long h = m / 60;
  if (h < 8) return m % 60 == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return fmt::format("{}h", h);
  if (h < 24 * 8)
    return h % 24 == 0 ? fmt::format("{}d", h / 24) : fmt::format("{}d{}h", h / 24, h % 24);
  if (h < 24 * 365 * 2) return fmt::format("{}d", h / 24);
  long y = h / 24 / 365;
  // Years are counted as 365 days, leap days aside. 800 days gives y = 2 and 70 days left over, so
  // "2y70d"; from eight years on the days are left out.
  if (h < 24 * 365 * 8) {
    long days = (h / 24) % 365;
    return days == 0 ? fmt::format("{}y", y) : fmt::format("{}y{}d", y, days);
  }
  return fmt::format("{}y", y);
}

// The requested media types, most preferred first, as (type, params) pairs.
struct Media {
  std::string type;
  std::map<std::string, std::string> params;
};
// Keeps the order of the header and does not sort by weight: a "q" ends up among the parameters
// like any other. A parameter that does not split into exactly two parts at "=" is dropped, while
// its media type is kept.
std::vector<Media> parseAccept(std::string_view accept) {
  std::vector<Media> out;
  for (auto& item : brevik::text::split(accept, ",")) {
    auto parts = brevik::text::split(item, ";");
    Media m;
    m.type = std::string(brevik::text::trimSpace(parts[0]));
    for (size_t i = 1; i < parts.size(); ++i) {
      auto kv = brevik::text::split(parts[i], "=");
      if (kv.size() == 2)
        m.params[std::string(brevik::text::trimSpace(kv[0]))] =
            std::string(brevik::text::trimSpace(kv[1]));
    }
    out.push_back(m);
  }
  return out;
}

// The object as served in `version` (only apiVersion differs between served versions).
std::string serveText(const ResourceType& t, const StoredObject& o, std::string_view version) {
  // The storage version is answered with the text kept beside the object, with no copy and no new
  // serialisation of the Json. Another served version pays for both.
  if (version == t.storageVersion()) return o.text;
  Json j = o.json;
  j["apiVersion"] = t.apiVersion(version);
  // By default dump throws on a string that is not valid UTF-8. With the replace handler such
  // bytes become the replacement character, so one bad value does not make the object unreadable.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Returns a pointer into obj, so the result lives no longer than obj does, or nullptr as soon as a
// step is missing or has the wrong type. ".status.conditions[0].type" goes to "status", then
// "conditions", then element 0, then "type".
const Json* lookup(const Json& obj, std::string_view jsonPath) {
  // Simple JSONPath: ".a.b.c" or ".a.b[0].c"
  const Json* cur = &obj;
  std::string path(jsonPath);
  if (!path.empty() && path[0] == '.') path = path.substr(1);
  for (auto& part : brevik::text::split(path, ".")) {
    std::string key = part;
    long index = -1;
    if (auto br = part.find('['); br != std::string::npos && part.back() == ']') {
      key = part.substr(0, br);
      try {
        index = std::stol(part.substr(br + 1, part.size() - br - 2));
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    // The key is empty for a part that is just an index, such as "[0]"; the index then applies to
    // the value reached so far.
    if (!key.empty()) {
      if (!cur->is_object() || !cur->contains(key)) return nullptr;
      cur = &(*cur)[key];
    }
    if (index >= 0) {
      if (!cur->is_array() || static_cast<size_t>(index) >= cur->size()) return nullptr;
      cur = &(*cur)[static_cast<size_t>(index)];
    }
  }
  return cur;
}

Json discoveryResource(const ResourceType& t, const std::string& version) {
  Json kind = {{"group", t.group}, {"version", version}, {"kind", t.kind}};
  Json r = {{"resource", t.resource},
            {"responseKind", kind},
            {"scope", t.namespaced() ? "Namespaced" : "Cluster"},
            {"singularResource", t.singular},
            {"verbs", kVerbs}};
  if (!t.shortNames.empty()) r["shortNames"] = t.shortNames;
  if (!t.categories.empty()) r["categories"] = t.categories;
  // The aggregated form nests the status subresource inside its resource, whereas legacyResources
  // lists it as an entry of its own named "<resource>/status".
  if (t.statusSubresource)
    r["subresources"] =
        Json::array({{{"subresource", "status"}, {"responseKind", kind}, {"verbs", kStatusVerbs}}});
  return r;
}

// A group and version without types gives a list whose "resources" is empty, not an error.
// discovery relies on that to answer 404 for an unknown pair under /apis.
Json legacyResources(const std::vector<TypePtr>& types, const std::string& group,
                     const std::string& version) {
  Json resources = Json::array();
  for (auto& t : types) {
    if (t->group != group || !t->serves(version)) continue;
    Json r = {{"name", t->resource},
              {"singularName", t->singular},
              {"namespaced", t->namespaced()},
              {"kind", t->kind},
              {"verbs", kVerbs}};
    if (!t->shortNames.empty()) r["shortNames"] = t->shortNames;
    if (!t->categories.empty()) r["categories"] = t->categories;
    resources.push_back(r);
    if (t->statusSubresource)
      resources.push_back({{"name", t->resource + "/status"},
                           {"singularName", ""},
                           {"namespaced", t->namespaced()},
                           {"kind", t->kind},
                           {"verbs", kStatusVerbs}});
  }
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", group.empty() ? version : group + "/" + version},
          {"resources", resources}};
}

// Makes the name part of the operation ids in openapi. The first letter and the one after each
// ".", "-" or "/" become upper case and the separators go, so "foo-bar.baz" gives "FooBarBaz";
// other letters stay as they are.
std::string camel(std::string_view s) {
  std::string out;
  bool up = true;
  for (char c : s) {
    if (c == '.' || c == '-' || c == '/') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// No error kind maps to 415 in httpCodeOf, so the answer is built as a BadRequest and then
// changed. The code stands both in the HTTP status and in the body, and the reason goes with it,
// so all three are set together. Types from a CRD are not offered the strategic merge patch, in
// line with the check in resource.
HttpResponse unsupportedPatch(const ResourceType& t) {
  HttpResponse r = statusResponse(
      Error(fmt::format(
                "the body of the request was in an unknown format - accepted media types include: "
                "application/json-patch+json, application/merge-patch+json{}",
                t.fromCrd ? "" : ", application/strategic-merge-patch+json"),
            ErrorKind::BadRequest));
  Json s = Json::parse(r.body);
  s["code"] = 415;
  s["reason"] = "UnsupportedMediaType";
  r.status = 415;
  r.body = s.dump();
  return r;
}

HttpResponse notFoundPath() {
  return statusResponse(
      Error("the server could not find the requested resource", ErrorKind::NotFound));
}

}  // namespace

// Sets the HTTP status and, through reasonOf, the reason a client sees. A kind without a case here
// is answered as 500, so a new ErrorKind needs its own line if clients are to tell it apart.
int httpCodeOf(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::AlreadyExists:
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::Invalid:
      return 422;
    case ErrorKind::BadRequest:
      return 400;
    case ErrorKind::Denied:
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::Unauthorized:
      return 401;
    case ErrorKind::Unavailable:
      // A version that is too old and a server that is unavailable share one kind, so the start of
      // the message tells them apart. Kubernetes clients answer 410 with a fresh list and 503 with
      // a retry, so changing the wording of that message changes what they do.
      return e.message().starts_with("too old resource version") ? 410 : 503;
    case ErrorKind::Timeout:
      return 504;
    default:
      return 500;
  }
}

namespace {

// A Status cause from a field error's text: "spec.x: Required value" gives
// {"reason":"FieldValueRequired","message":"Required value","field":"spec.x"}.
Json fieldCause(const std::string& text) {
  static const std::pair<const char*, const char*> kReasons[] = {
      {"Required value", "FieldValueRequired"},
      {"Unsupported value", "FieldValueNotSupported"},
      {"Duplicate value", "FieldValueDuplicate"},
      {"Too long", "FieldValueTooLong"},
      {"Too many", "FieldValueTooMany"},
      {"Forbidden", "FieldValueForbidden"},
      {"Not found", "FieldValueNotFound"},
      {"Invalid value", "FieldValueInvalid"},
  };
  std::string field, message = text;
  auto sep = text.find(": ");
  if (sep != std::string::npos) {
    // The text is split only where a known phrase follows the first ": ". For "spec.x: Required
    // value" the field is "spec.x"; a text where something else follows stays whole as the message
    // and gets no field.
    for (const auto& [prefix, reason] : kReasons) {
      if (std::string_view(text).substr(sep + 2).starts_with(prefix)) {
        field = text.substr(0, sep);
        message = text.substr(sep + 2);
        break;
      }
    }
  }
  std::string reason = "FieldValueInvalid";
  // The reason is looked up on the final message, because a text without a field never matched in
  // the loop above. "Required value: name" has "name" after its first ": ", so it stays whole, yet
  // it still gets FieldValueRequired here.
  for (const auto& [prefix, r] : kReasons)
    if (message.starts_with(prefix)) reason = r;
  // A wrong type is reported as a kind of invalid value, so this has to come after the general
  // lookup, which would otherwise set the reason back to FieldValueInvalid.
  if (message.find("in body must be of type") != std::string::npos &&
      message.starts_with("Invalid value"))
    reason = "FieldValueTypeInvalid";
  Json c = {{"reason", reason}, {"message", message}};
  if (!field.empty()) c["field"] = field;
  return c;
}

}  // namespace

HttpResponse statusResponse(const Error& e, const std::string& name, const std::string& group,
                            const std::string& kindOrResource) {
  int code = httpCodeOf(e);
  Json s = {{"kind", "Status"},    {"apiVersion", "v1"},     {"metadata", Json::object()},
            {"status", "Failure"}, {"message", e.message()}, {"reason", reasonOf(code, e)}};
  // A group by itself does not bring in "details"; a name or a kind is needed. The causes below
  // add the object when it is still absent.
  if (!name.empty() || !kindOrResource.empty()) {
    Json d = Json::object();
    if (!name.empty()) d["name"] = name;
    if (!group.empty()) d["group"] = group;
    if (!kindOrResource.empty()) d["kind"] = kindOrResource;
    s["details"] = d;
  }
  // Only validation errors carry causes, and only when the error has an underlying one; a 422
  // without it is sent with its message alone.
  if (code == 422 && e.cause()) {
    // One cause per field error: "<field>: <message>" split at the first ": ".
    std::vector<const Error*> leaves;
    // A cause with members is a joined set of field errors and gives one entry per member. One
    // without members is itself the single field error.
    if (e.cause()->members().empty()) {
      leaves.push_back(e.cause());
    } else {
      for (const auto& m : e.cause()->members()) leaves.push_back(&m);
    }
    Json causes = Json::array();
    for (const Error* l : leaves) causes.push_back(fieldCause(l->message()));
    if (!s.contains("details")) s["details"] = Json::object();
    s["details"]["causes"] = causes;
  }
  s["code"] = code;
  return HttpResponse::json(code, s.dump());
}

// ---- the instance ---------------------------------------------------------------------------

struct ApiServer::Target {
  TypePtr type;
  std::string version;
  // Empty for a cluster-scoped type and for a request that spans the namespaces.
  std::string ns;
  // Empty when the request is about the collection; resource chooses its branch by this.
  std::string name;
  // Stays None for "/finalize" too, so such a request is handled like one to the object itself.
  Subresource sub = Subresource::None;
};

// Puts three namespaces in the store before the first request, marked Active, so clients find them
// without any setup call. The results of these puts are ignored.
ApiServer::ApiServer(std::string prefix, VersionInfo version)
    : prefix_(std::move(prefix)), version_(std::move(version)) {
  for (const char* ns : {"default", "kube-system", "kube-public"}) {
    (void)store_.put(Json{{"apiVersion", "v1"},
                          {"kind", "Namespace"},
                          {"metadata", {{"name", ns}}},
                          {"status", {{"phase", "Active"}}}});
  }
}

ApiServer::~ApiServer() {
  stop();
}

// The flag is set before the wake-up so that a watch coming back from eventsSince finds it in its
// loop condition and ends. In the other order a woken watch could see the old value and go back to
// waiting. stop does not wait for the watches to finish.
void ApiServer::stop() {
  stopping_ = true;
  store_.wakeAll();
}

// Takes effect for later requests; an answer to /version already being built keeps the copy it
// took under the lock.
void ApiServer::setVersion(VersionInfo v) {
  std::lock_guard lock(mu_);
  version_ = std::move(v);
}

// Adding a token that is already known gives it to the new user.
void ApiServer::addToken(const std::string& token, const std::string& user) {
  std::lock_guard lock(mu_);
  tokens_[token] = user;
}

// The name is copied out while the lock is held, so the caller keeps no reference into the map.
// For an unknown token user is left untouched.
bool ApiServer::tokenUser(const std::string& token, std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  user = it->second;
  return true;
}

// Turns an exception, for example from reading a JSON value of the wrong type, into a 500 Status
// so that it does not reach the HTTP layer. The stream function of a watch runs after this has
// returned and is outside the guard.
HttpResponse ApiServer::handle(const HttpRequest& req) {
  try {
    return serve(req);
  } catch (const std::exception& e) {
    return statusResponse(Error(fmt::format("internal error: {}", e.what()), ErrorKind::Internal));
  }
}

HttpResponse ApiServer::serve(const HttpRequest& req) {
  auto parts = splitPath(req.path);
  if (parts.empty()) {
    Json paths = Json::array(
        {"/api", "/api/v1", "/apis", "/healthz", "/openapi/v2", "/openapi/v3", "/version"});
    return HttpResponse::json(200, Json{{"paths", paths}}.dump());
  }
  if (parts.size() == 1 && parts[0] == "version") {
    VersionInfo v;
    {
      std::lock_guard lock(mu_);
      v = version_;
    }
    // These stand when gitVersion has fewer than two parts between dots. Otherwise the first two
    // parts replace them: "v1.31.4" loses its "v" and gives "1" and "31".
    std::string major = "1", minor = "32";
    auto nums = brevik::text::split(
        std::string_view(v.gitVersion).substr(v.gitVersion.starts_with("v") ? 1 : 0), ".");
    if (nums.size() >= 2) {
      major = nums[0];
      minor = nums[1];
    }
    return HttpResponse::json(200, Json{{"major", major},
                                        {"minor", minor},
                                        {"gitVersion", v.gitVersion},
                                        {"gitCommit", "0000000000000000000000000000000000000000"},
                                        {"gitTreeState", "clean"},
                                        {"buildDate", "2026-01-01T00:00:00Z"},
                                        {"goVersion", "go1.23.6"},
                                        {"compiler", "gc"},
                                        {"platform", v.platform}}
                                       .dump());
  }
  if (parts.size() == 1 && (parts[0] == "healthz" || parts[0] == "readyz" || parts[0] == "livez"))
    return HttpResponse::text(200, "ok");
  if (parts[0] == "openapi") return openapi(req, parts);
  if (parts[0] != "api" && parts[0] != "apis") return notFoundPath();

  // Discovery documents.
  bool core = parts[0] == "api";
  // Also the index of the resource name: "/api/v1/secrets" has it at 2 and
  // "/apis/apps/v1/deployments" at 3. A path no longer than this names no resource and is a
  // discovery request.
  size_t base = core ? 2 : 3;  // /api/v1 | /apis/G/V
  if (parts.size() < base) return discovery(req, parts);
  if (parts.size() == base) return discovery(req, parts);

  Target target;
  std::string group = core ? "" : parts[1];
  target.version = core ? parts[1] : parts[2];
  std::vector<std::string> rest(parts.begin() + base, parts.end());
  // "namespaces" can be a scope or the resource itself. "/api/v1/namespaces/default/secrets" sets
  // ns to "default" and leaves "secrets", while "/api/v1/namespaces/default" and
  // "/api/v1/namespaces/default/status" speak of the namespace object and must stay whole. The
  // exception holds for the core group alone, as namespaces belong to it.
  if (rest[0] == "namespaces" && rest.size() >= 3 &&
      !(rest.size() == 3 && (rest[2] == "status" || rest[2] == "finalize") && core)) {
    target.ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  // What is left is a resource, a name and a subresource at most.
  if (rest.size() > 3) return notFoundPath();
  target.type = store_.types().byResource(group, rest[0]);
  // A known type asked for in a version it does not serve gets the same 404 as an unknown type.
  if (!target.type || !target.type->serves(target.version)) return notFoundPath();
  // The opposite case, a namespaced type without a namespace, is not refused here, since listing
  // across the namespaces is valid. resource refuses it where a single object is named or created.
  if (!target.type->namespaced() && !target.ns.empty()) return notFoundPath();
  if (rest.size() >= 2) target.name = rest[1];
  // A subresource is accepted only where the type has it: "status" needs the type to declare it,
  // and "finalize" exists for namespaces alone. Anything else is a 404 and not a request to the
  // object.
  if (rest.size() == 3) {
    if (rest[2] == "status" && target.type->statusSubresource) {
      target.sub = Subresource::Status;
    } else if (rest[2] == "finalize" && target.type->resource == "namespaces") {
      target.sub = Subresource::None;
    } else {
      return notFoundPath();
    }
  }
  return resource(req, target);
}

// Answers by the length of the path: one part lists the groups, two parts under /apis describe one
// group, and a group with a version lists its resources. Under /api the version is the second part
// already, because the core group has no name in the path.
HttpResponse ApiServer::discovery(const HttpRequest& req, const std::vector<std::string>& parts) {
  auto types = store_.types().all();
  bool core = parts[0] == "api";
  if (parts.size() == 1) {
    // /api or /apis: aggregated discovery when asked for (exact version match), else legacy.
    for (const auto& m : parseAccept(req.header("Accept"))) {
      auto g = m.params.find("g");
      auto v = m.params.find("v");
      auto as = m.params.find("as");
      // The first entry that asks for the aggregated form in a version known here decides the
      // answer. Entries that do not fit are passed over, so a client that offers this form first
      // and plain JSON second still gets the legacy documents if its version is not known.
      if (m.type != "application/json" || g == m.params.end() || v == m.params.end() ||
          as == m.params.end() || g->second != "apidiscovery.k8s.io" ||
          as->second != "APIGroupDiscoveryList" || (v->second != "v2" && v->second != "v2beta1"))
        continue;
      Json items = Json::array();
      for (const auto& group : store_.types().groups()) {
        // The core group is the one with the empty name. /api keeps that one and skips the rest,
        // and /apis does the reverse.
        if (core != group.empty()) continue;
        std::vector<std::string> versions;
        // Collects the versions over all types of the group, each once, in the order they first
        // turn up. That order is what the client sees.
        for (auto& t : types)
          if (t->group == group)
            for (auto& ver : t->versions)
              if (std::find(versions.begin(), versions.end(), ver) == versions.end())
                versions.push_back(ver);
        Json vs = Json::array();
        for (auto& ver : versions) {
          Json rs = Json::array();
          for (auto& t : types)
            if (t->group == group && t->serves(ver)) rs.push_back(discoveryResource(*t, ver));
          vs.push_back({{"version", ver}, {"resources", rs}, {"freshness", "Current"}});
        }
        Json meta = {{"creationTimestamp", nullptr}};
        if (!group.empty()) meta = {{"name", group}, {"creationTimestamp", nullptr}};
        items.push_back({{"metadata", meta}, {"versions", vs}});
      }
      HttpResponse r =
          HttpResponse::json(200, Json{{"kind", "APIGroupDiscoveryList"},
                                       {"apiVersion", "apidiscovery.k8s.io/" + v->second},
                                       {"metadata", Json::object()},
                                       {"items", items}}
                                      .dump());
      // The content type repeats the version that was matched, as does apiVersion above, so a
      // client that offered both "v2" and "v2beta1" can tell which one it got.
      r.contentType = fmt::format(
          "application/json;g=apidiscovery.k8s.io;v={};as=APIGroupDiscoveryList", v->second);
      // The same path also has a legacy document, so a cache must keep the two apart by the Accept
      // header.
      r.headers.emplace_back("Vary", "Accept");
      return r;
    }
    if (core) {
      return HttpResponse::json(
          200, Json{{"kind", "APIVersions"},
                    {"versions", {"v1"}},
                    {"serverAddressByClientCIDRs",
                     Json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}})}}
                   .dump());
    }
    Json groups = Json::array();
    for (const auto& group : store_.types().groups()) {
      if (group.empty()) continue;
      std::vector<std::string> versions;
      for (auto& t : types)
        if (t->group == group)
          for (auto& ver : t->versions)
            if (std::find(versions.begin(), versions.end(), ver) == versions.end())
              versions.push_back(ver);
      Json vs = Json::array();
      for (auto& ver : versions)
        vs.push_back({{"groupVersion", group + "/" + ver}, {"version", ver}});
      // The preferred version is the first one collected, so the order of the types and of their
      // version lists decides it.
      groups.push_back({{"name", group}, {"versions", vs}, {"preferredVersion", vs[0]}});
    }
    return HttpResponse::json(
        200, Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}.dump());
  }
  if (core) {
    if (parts[1] != "v1") return notFoundPath();
    return HttpResponse::json(200, legacyResources(types, "", "v1").dump());
  }
  std::string group = parts[1];
  if (parts.size() == 2) {
    std::vector<std::string> versions;
    for (auto& t : types)
      if (t->group == group)
        for (auto& ver : t->versions)
          if (std::find(versions.begin(), versions.end(), ver) == versions.end())
            versions.push_back(ver);
    // A group is known only through its types; one without any is a 404. The check also keeps
    // vs[0] below within bounds.
    if (versions.empty()) return notFoundPath();
    Json vs = Json::array();
    for (auto& ver : versions)
      vs.push_back({{"groupVersion", group + "/" + ver}, {"version", ver}});
    return HttpResponse::json(200, Json{{"kind", "APIGroup"},
                                        {"apiVersion", "v1"},
                                        {"name", group},
                                        {"versions", vs},
                                        {"preferredVersion", vs[0]}}
                                       .dump());
  }
  Json list = legacyResources(types, group, parts[2]);
  // An empty list means the group does not exist or does not serve this version, and both are
  // answered with 404.
  if (list["resources"].empty()) return notFoundPath();
  return HttpResponse::json(200, list.dump());
}

HttpResponse ApiServer::openapi(const HttpRequest& /*req*/, const std::vector<std::string>& parts) {
  if (parts.size() == 2 && parts[1] == "v2") {
    // An empty protobuf body is a valid, empty OpenAPI v2 document.
    HttpResponse r = HttpResponse::json(200, "");
    r.contentType = "application/com.github.proto-openapi.spec.v2.v1.0+protobuf";
    return r;
  }
  if (parts.size() < 2 || parts[1] != "v3") return notFoundPath();
  auto types = store_.types().all();
  // The hash is made from the generation of the type set, so the URLs change when that number
  // does. This matters because the documents are sent as immutable: a client may reuse its copy
  // for as long as the URL stays the same. The hash is not compared when a document is fetched.
  std::string hash = fmt::format("{:016X}", store_.types().generation() * 0x9E3779B97F4A7C15ULL);
  if (parts.size() == 2) {
    Json paths = Json::object();
    for (auto& t : types)
      for (auto& ver : t->versions) {
        // Types of the same group and version share this key and write the same value, so the
        // overwriting does no harm. The key is also the path below /openapi/v3 that the rest of
        // this method takes apart.
        std::string key = t->group.empty() ? "api/" + ver : "apis/" + t->group + "/" + ver;
        paths[key] = {
            {"serverRelativeURL", fmt::format("{}/openapi/v3/{}?hash={}", prefix_, key, hash)}};
      }
    return HttpResponse::json(200, Json{{"paths", paths}}.dump());
  }
  std::string group, version;
  if (parts.size() == 4 && parts[2] == "api") {
    version = parts[3];
  } else if (parts.size() == 5 && parts[2] == "apis") {
    group = parts[3];
    version = parts[4];
  } else {
    return notFoundPath();
  }
  Json paths = Json::object();
  Json schemas = Json::object();
  for (auto& t : types) {
    if (t->group != group || !t->serves(version)) continue;
    // A type without a schema for this version still gets its paths and operations below; it just
    // adds nothing to the components.
    if (auto it = t->openapiSchemas.find(version); it != t->openapiSchemas.end()) {
      // Named as the API server names them: the group's labels reversed, then version and kind
      // ("io.x-k8s.cluster.v1beta2.Cluster").
      auto labels = brevik::text::split(group, ".");
      std::string name;
      for (auto l = labels.rbegin(); l != labels.rend(); ++l) name += std::string(*l) + ".";
      Json schema = *it->second;
      // Set on a copy, so the schema shared through openapiSchemas does not change.
      schema["x-kubernetes-group-version-kind"] =
          Json::array({{{"group", group}, {"kind", t->kind}, {"version", version}}});
      schemas[name + version + "." + t->kind] = std::move(schema);
    }
    std::string base = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
    std::string path = t->namespaced() ? base + "/namespaces/{namespace}/" + t->resource + "/{name}"
                                       : base + "/" + t->resource + "/{name}";
    // Clients such as kubectl read these to learn whether the server takes fieldValidation and
    // dryRun for a kind, and hold back or fall back when the parameters are absent. Dropping one
    // here changes what those clients send.
    Json params = Json::array({
        {{"name", "name"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}},
        {{"name", "fieldValidation"},
         {"in", "query"},
         {"schema", {{"type", "string"}, {"uniqueItems", true}}}},
        {{"name", "dryRun"},
         {"in", "query"},
         {"schema", {{"type", "string"}, {"uniqueItems", true}}}},
        {{"name", "fieldManager"},
         {"in", "query"},
         {"schema", {{"type", "string"}, {"uniqueItems", true}}}},
    });
    if (t->namespaced())
      params.push_back({{"name", "namespace"},
                        {"in", "path"},
                        {"required", true},
                        {"schema", {{"type", "string"}}}});
    // Ties an operation to its kind; clients search the document by this value and not by the
    // path.
    Json gvk = {{"group", group}, {"version", version}, {"kind", t->kind}};
    Json body = {{"content",
                  {{"application/json-patch+json", {{"schema", {{"type", "object"}}}}},
                   {"application/merge-patch+json", {{"schema", {{"type", "object"}}}}}}},
                 {"required", true}};
    Json ok = {{"200", {{"description", "OK"}}}};
    std::string opBase = camel(t->kind);
    paths[path] = {
        {"get",
         {{"operationId", "read" + opBase},
          {"responses", ok},
          {"x-kubernetes-action", "get"},
          {"x-kubernetes-group-version-kind", gvk}}},
        {"patch",
         {{"operationId", "patch" + opBase},
          {"parameters", params},
          {"requestBody", body},
          {"responses", ok},
          {"x-kubernetes-action", "patch"},
          {"x-kubernetes-group-version-kind", gvk}}},
        {"parameters", params},
    };
  }
  // No type in this group and version means that there is no such document.
  if (paths.empty()) return notFoundPath();
  Json doc = {{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes"}, {"version", version_.gitVersion}}},
              {"paths", paths},
              {"components", {{"schemas", schemas}}}};
  HttpResponse r = HttpResponse::json(200, doc.dump());
  r.headers.emplace_back("Cache-Control", "public, immutable");
  return r;
}

namespace {

// The Table view of objects (kubectl get without -o).
std::string tableBody(const ResourceType& t, const std::vector<ObjectPtr>& objs,
                      const std::string& includeObject, uint64_t rv) {
  // The Name column is fixed and its cell is written directly into each row. The other columns
  // each have a function in cells, added in the same order, so a row has as many cells as there
  // are columns.
  Json cols = Json::array({{{"name", "Name"},
                            {"type", "string"},
                            {"format", "name"},
                            {"description", "Name must be unique within a namespace."},
                            {"priority", 0}}});
  std::vector<std::function<Json(const Json&)>> cells;
  // Taken once, so the ages in one table are all measured from the same moment.
  auto now = std::chrono::system_clock::now();
  auto age = [now](const Json& o) -> Json {
    std::chrono::system_clock::time_point ts;
    if (!parseTimestamp(o["metadata"].value("creationTimestamp", ""), ts)) return "<unknown>";
    return humanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - ts));
  };
  // Adds a column and the function for its cell together. Adding one without the other would shift
  // the cells of each row against the headings.
  auto addCol = [&](std::string name, std::string type, std::function<Json(const Json&)> fn,
                    int priority = 0) {
    cols.push_back({{"name", name},
                    {"type", type},
                    {"format", ""},
                    {"description", ""},
                    {"priority", priority}});
    cells.push_back(std::move(fn));
  };
  // These built-in kinds get their extra columns here; the columns a type declares for itself
  // follow from t.columns. The kind is checked together with the empty group, so a custom kind
  // named Secret in another group is not caught.
  if (t.group.empty() && t.kind == "Secret") {
    addCol("Type", "string", [](const Json& o) { return Json(o.value("type", "Opaque")); });
    addCol("Data", "integer", [](const Json& o) {
      return Json(o.contains("data") && o["data"].is_object() ? o["data"].size() : 0);
    });
  } else if (t.group.empty() && t.kind == "ConfigMap") {
    addCol("Data", "integer", [](const Json& o) {
      // Both maps count: two keys in "data" and one in "binaryData" show 3.
      size_t n = 0;
      for (const char* k : {"data", "binaryData"})
        if (o.contains(k) && o[k].is_object()) n += o[k].size();
      return Json(n);
    });
  } else if (t.group.empty() && t.kind == "Namespace") {
    addCol("Status", "string", [](const Json& o) {
      return Json(o.contains("status") ? o["status"].value("phase", "") : "");
    });
  }
  bool hasAge = false;
  for (const auto& c : t.columns) {
    // Dates are shown as the time passed since then and not as the timestamp. A value that is
    // absent, not a string or not readable as a time shows "<unknown>".
    if (c.type == "date") {
      addCol(
          c.name, c.type,
          [path = c.jsonPath, now](const Json& o) -> Json {
            const Json* v = lookup(o, path);
            std::chrono::system_clock::time_point ts;
            if (!v || !v->is_string() || !parseTimestamp(v->get<std::string>(), ts))
              return "<unknown>";
            return humanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - ts));
          },
          c.priority);
      // The type already shows its age, perhaps under another heading, so the standard Age column
      // is not added a second time.
      if (c.jsonPath == ".metadata.creationTimestamp") hasAge = true;
    } else {
      addCol(
          c.name, c.type,
          [path = c.jsonPath](const Json& o) -> Json {
            const Json* v = lookup(o, path);
            // A missing value becomes null and still takes up its place, which keeps the later
            // cells under their own headings.
            return v ? *v : Json(nullptr);
          },
          c.priority);
    }
  }
  if (!hasAge) {
    cols.push_back({{"name", "Age"},
                    {"type", "string"},
                    {"format", ""},
                    {"description",
                     "CreationTimestamp is a timestamp representing the server time when this "
                     "object was created."},
                    {"priority", 0}});
    cells.push_back(age);
  }
  Json rows = Json::array();
  for (const auto& o : objs) {
    Json row = {{"cells", Json::array({o->name()})}};
    for (auto& fn : cells) row["cells"].push_back(fn(o->json));
    // "Object" gives the whole object and "None" nothing. Any other value, the empty one included,
    // gives the metadata alone, which is enough for a client to identify the row.
    if (includeObject == "Object") {
      row["object"] = o->json;
    } else if (includeObject != "None") {
      row["object"] = {{"kind", "PartialObjectMetadata"},
                       {"apiVersion", "meta.k8s.io/v1"},
                       {"metadata", o->json["metadata"]}};
    }
    rows.push_back(row);
  }
  return Json{{"kind", "Table"},
              {"apiVersion", "meta.k8s.io/v1"},
              {"metadata", {{"resourceVersion", std::to_string(rv)}}},
              {"columnDefinitions", cols},
              {"rows", rows}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The earlier of a Table entry and a plain JSON one wins. "application/json;as=Table,
// application/json" gives a table because "as" is tested first, while the same two entries the
// other way round give JSON. A header with neither also gives JSON.
bool wantsTable(const HttpRequest& req) {
  for (const auto& m : parseAccept(req.header("Accept"))) {
    auto as = m.params.find("as");
    if (as != m.params.end() && as->second == "Table") return true;
    if (m.type == "application/json" || m.type == "*/*") return false;
  }
  return false;
}

}  // namespace

namespace {

// The fieldValidation query parameter: fields the schema does not know make a Strict request
// fail, give a Warning header each when Warn (the default), and are dropped silently when
// Ignore. Returns the refusal, or nullopt and the warnings to send with the answer.
std::optional<HttpResponse> checkUnknownFields(const HttpRequest& req, const ResourceType& t,
                                               const std::string& version, const Json& body,
                                               bool patch,
                                               std::vector<std::string>& warnings) {
  std::string mode = req.param("fieldValidation");
  // A body that is not an object has no fields to check and is left for the store to judge.
  if (mode == "Ignore" || !body.is_object()) return std::nullopt;
  // A patch need not carry an apiVersion, so the version in the path is used for it. A full object
  // is checked against the version it names itself.
  const Schema* schema = t.schemaFor(patch ? t.apiVersion(version) : body.value("apiVersion", ""));
  if (!schema) return std::nullopt;
  // Works on a copy: the nulls taken out for this check are deletions the store still has to carry
  // out.
  Json partial = body;
  if (patch) {
    // A merge patch is shaped like the object; its directives and the nulls that delete are
    // no fields.
    std::function<void(Json&)> clean = [&](Json& v) {
      if (!v.is_object()) return;
      // erase returns the next position, so the iterator moves on by itself only when an entry is
      // kept. Nested objects are cleaned in turn, but values inside arrays are left as they are.
      for (auto it = v.begin(); it != v.end();) {
        if (it.key().starts_with("$") || it->is_null()) {
          it = v.erase(it);
        } else {
          clean(*it);
          ++it;
        }
      }
    };
    clean(partial);
  }
  auto unknown = schema->unknownFields(partial);
  if (unknown.empty()) return std::nullopt;
  // Lists all the unknown fields in one message, so a user can correct them in one go.
  if (mode == "Strict") {
    std::string list;
    for (const auto& f : unknown) {
      if (!list.empty()) list += ", ";
      list += "unknown field " + brevik::text::quote(f);
    }
    std::string message =
        patch ? "strict decoding error: " + list
              : fmt::format("{} in version {} cannot be handled as a {}: strict decoding error: {}",
                            t.kind, brevik::text::quote(version), t.kind, list);
    return statusResponse(Error(message, ErrorKind::BadRequest));
  }
  // HTTP uses 299 for a lasting warning of no particular kind, and "-" stands where the name of
  // the sender would be. The field is quoted first and the whole text after it, because the header
  // wants its text as a quoted string.
  for (const auto& f : unknown)
    warnings.push_back("299 - " + brevik::text::quote("unknown field " + brevik::text::quote(f)));
  return std::nullopt;
}

HttpResponse withWarnings(HttpResponse r, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) r.headers.emplace_back("Warning", w);
  return r;
}

}  // namespace

// Splits on whether a name was given: without one the request is for the collection, with one for
// a single object. Bodies are read and checked for unknown fields before the store is called, so a
// Strict refusal leaves the store unchanged.
HttpResponse ApiServer::resource(const HttpRequest& req, Target& target) {
  const ResourceType& t = *target.type;
  std::vector<std::string> warnings;
  // Serves any error from the store and not just 404. A validation error names the kind in its
  // details, as in "Secret", and the others name the resource, as in "secrets".
  auto fail404 = [&](const Error& e) {
    return statusResponse(e, target.name, t.group, httpCodeOf(e) == 422 ? t.kind : t.resource);
  };
  // Tables are for reading only. A dry-run PATCH or DELETE comes through here too and gets the
  // plain object, whatever its Accept header says.
  auto objectResponse = [&](int code, const ObjectPtr& o) {
    if (req.method == "GET" && wantsTable(req))
      return HttpResponse::json(code,
                                tableBody(t, {o}, req.param("includeObject"), o->resourceVersion));
    return HttpResponse::json(code, serveText(t, *o, target.version));
  };
  // A single object of a namespaced type cannot be found without its namespace, so
  // "/api/v1/secrets/a" is a 404, whereas "/api/v1/secrets" goes on to be listed.
  if (t.namespaced() && target.ns.empty() && !target.name.empty()) return notFoundPath();
  // The presence of the parameter counts, not its value.
  bool dryRun = req.hasParam("dryRun");
  if ((req.method == "POST" || req.method == "PUT") &&
      req.header("Content-Type").starts_with("application/vnd.kubernetes.protobuf")) {
    // Bodies are taken as JSON (or YAML) only.
    HttpResponse r = unsupportedPatch(t);
    // Reuses the 415 answer for patches and swaps in the media types that fit a full object.
    Json s = Json::parse(r.body);
    s["message"] =
        "the body of the request was in an unknown format - accepted media types include: "
        "application/json, application/yaml";
    r.body = s.dump();
    return r;
  }

  if (target.name.empty()) {
    if (req.method == "GET") {
      std::string w = req.param("watch");
      if (w == "1" || w == "true") return watch(req, target);
      return list(req, target);
    }
    if (req.method == "POST") {
      if (t.namespaced() && target.ns.empty()) return notFoundPath();
      // JSON is tried first and YAML after it. If both fail, the JSON error is the one reported.
      auto body = brevik::json::parse(req.body);
      if (!body) {
        auto y = brevik::yaml::parse(req.body);
        if (!y)
          return statusResponse(
              Error(fmt::format("error decoding the body: {}", body.error().message()),
                    ErrorKind::BadRequest));
        body = std::move(*y);
      }
      // Read now because the body is moved into the store below, and a failed create still has to
      // name the object in its Status.
      std::string nameInBody;
      if (body->is_object() && body->contains("metadata") && (*body)["metadata"].is_object())
        nameInBody = (*body)["metadata"].value("name", "");
      if (auto refused = checkUnknownFields(req, t, target.version, *body, false, warnings))
        return *refused;
      // Sends the body back with the apiVersion of the path. The store is not called, so nothing
      // is kept and its own checks do not run.
      if (dryRun) {
        Json o = *body;
        o["apiVersion"] = t.apiVersion(target.version);
        return HttpResponse::json(201, o.dump());
      }
      auto created = store_.create(t, target.ns, std::move(*body));
      if (!created)
        return statusResponse(created.error(), nameInBody, t.group,
                              httpCodeOf(created.error()) == 422 ? t.kind : t.resource);
      return withWarnings(HttpResponse::json(201, serveText(t, **created, target.version)),
                          warnings);
    }
    if (req.method == "DELETE") {
      auto labels = LabelSelector::parse(req.param("labelSelector"));
      if (!labels) return statusResponse(labels.error());
      auto fields = FieldSelector::parse(req.param("fieldSelector"));
      if (!fields) return statusResponse(fields.error());
      // The matching objects are found first and then removed one by one, not in a single step.
      // One that has gone in between makes its remove fail, which is ignored, as the aim is
      // reached anyway.
      auto items = store_.list(t, target.ns, *labels, *fields);
      for (auto& o : items.items) (void)store_.remove(t, o->ns(), o->name());
      return HttpResponse::json(200, Json{{"kind", "Status"},
                                          {"apiVersion", "v1"},
                                          {"metadata", Json::object()},
                                          {"status", "Success"}}
                                         .dump());
    }
    return statusResponse(Error("the server does not allow this method on the requested resource",
                                ErrorKind::Internal));
  }

  if (req.method == "GET") {
    auto o = store_.get(t, target.ns, target.name);
    if (!o) return fail404(o.error());
    return objectResponse(200, *o);
  }
  if (req.method == "PUT") {
    auto body = brevik::json::parse(req.body);
    if (!body)
      return statusResponse(
          Error(fmt::format("error decoding the body: {}", body.error().message()),
                ErrorKind::BadRequest));
    if (auto refused = checkUnknownFields(req, t, target.version, *body, false, warnings))
      return *refused;
    // Echoes the body without looking at the stored object.
    if (dryRun) return HttpResponse::json(200, body->dump());
    auto r = store_.update(t, target.ns, target.name, std::move(*body), target.sub);
    if (!r) return fail404(r.error());
    return withWarnings(HttpResponse::json(200, serveText(t, **r, target.version)), warnings);
  }
  if (req.method == "PATCH") {
    // Parameters are cut off, so "application/merge-patch+json; charset=utf-8" is still known as a
    // merge patch.
    std::string ct = std::string(
        brevik::text::trimSpace(brevik::text::split(req.header("Content-Type"), ";")[0]));
    PatchType pt;
    if (ct == "application/merge-patch+json") {
      pt = PatchType::Merge;
    } else if (ct == "application/json-patch+json") {
      pt = PatchType::JsonPatch;
    } else if (ct == "application/strategic-merge-patch+json") {
      // Strategic merge needs to know how the lists of a type are merged. Kubernetes has that for
      // its built-in types and not for those from a CRD, and clients turn to a merge patch on this
      // 415.
      if (t.fromCrd) return unsupportedPatch(t);
      pt = PatchType::StrategicMerge;
    } else {
      return unsupportedPatch(t);
    }
    // Answers with the stored object and does not apply the patch. The lookup still gives a 404
    // for an object that does not exist.
    if (dryRun) {
      auto o = store_.get(t, target.ns, target.name);
      if (!o) return fail404(o.error());
      return objectResponse(200, *o);
    }
    // A JSON Patch is a list of operations and not shaped like the object, so the schema cannot be
    // held against it. A body that does not parse is passed over here and left for store_.patch to
    // report.
    if (pt != PatchType::JsonPatch) {
      if (auto patchBody = brevik::json::parse(req.body)) {
        if (auto refused = checkUnknownFields(req, t, target.version, *patchBody, true, warnings))
          return *refused;
      }
    }
    auto r = store_.patch(t, target.ns, target.name, pt, req.body, target.sub);
    if (!r) return fail404(r.error());
    return withWarnings(HttpResponse::json(200, serveText(t, **r, target.version)), warnings);
  }
  if (req.method == "DELETE") {
    // Both stay empty unless the body holds preconditions. A body that is not JSON, or has none,
    // is passed over and the delete goes ahead without them.
    std::string uid, rv;
    if (!req.body.empty()) {
      if (auto opts = brevik::json::parse(req.body);
          opts && opts->is_object() && opts->contains("preconditions")) {
        const Json& p = (*opts)["preconditions"];
        if (p.is_object()) {
          uid = p.value("uid", "");
          rv = p.value("resourceVersion", "");
        }
      }
    }
    if (dryRun) {
      auto o = store_.get(t, target.ns, target.name);
      if (!o) return fail404(o.error());
      return objectResponse(200, *o);
    }
    // The preconditions are handed to the store and not compared here, where the object could
    // change between the check and the removal.
    auto r = store_.remove(t, target.ns, target.name, uid, rv);
    if (!r) return fail404(r.error());
    return HttpResponse::json(200, serveText(t, **r, target.version));
  }
  return statusResponse(Error("the server does not allow this method on the requested resource",
                              ErrorKind::Internal));
}

// Without a value the continue tokens do not grow too old. Zero makes a token too old at its first
// use, because the age is compared with "at least" and not "more than".
void ApiServer::setContinueLifetime(std::optional<std::chrono::milliseconds> lifetime) {
  continueLifetime_ = lifetime;
}

namespace {

// Gives the token two digits per byte and thus no dots. That matters because the dot separates the
// parts of a token and object names may contain dots themselves. The loop reads unsigned bytes, as
// a negative char would index outside kHex.
std::string hexOf(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // The end check catches a pair of which only the first digit is valid: "4g" reads as 4 with
    // one character left over, and is refused.
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

// Time since the epoch, so that the number inside a token is enough to work out how old its list
// is.
int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The page the request asks for; an answer when the request cannot be served. Tokens read
// "<resourceVersion>.<start of the list, ms>.<objects given so far>.<hex of namespace NUL name>".
struct PageRequest {
  // The limit and, for a list that goes on, the item to start after and the number of items
  // already given.
  ListPage page;
  int64_t began = 0;               // when the list's first page was asked for
  std::optional<uint64_t> rv;      // the list's resource version, from the token
};

static std::optional<HttpResponse> pageRequest(const HttpRequest& req,
                                               std::optional<std::chrono::milliseconds> lifetime,
                                               PageRequest& out) {
  int64_t limit = 0;
  if (std::string l = req.param("limit"); !l.empty()) {
    auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), limit);
    // A limit that is negative or not wholly a number, such as "5x", counts as 0, the same as when
    // none is given; it is not an error.
    if (ec != std::errc() || p != l.data() + l.size() || limit < 0) limit = 0;
  }
  out.page.limit = static_cast<size_t>(limit);
  // The start of a new list. A token replaces it with its own, so the lifetime runs from the first
  // page and is not renewed by each further one.
  int64_t began = wallMillis();
  if (std::string c = req.param("continue"); !c.empty()) {
    // After two objects, the last being "a" in "default", a list at version 120 has the token
    // "120.<ms>.2.64656661756c740061". The last part decodes to "default", a NUL and "a".
    auto parts = brevik::text::split(c, ".");
    uint64_t rv = 0;
    std::optional<std::string> start;
    int64_t before = -1;
    // The number of parts is tested first, which keeps the indexes behind it within bounds. The
    // start is decoded inside the condition and used after it.
    bool valid = parts.size() == 4 && (start = unhex(parts[3])) &&
                 std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), rv).ec ==
                     std::errc() &&
                 std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), began).ec ==
                     std::errc() &&
                 std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), before).ec ==
                     std::errc() &&
                 before >= 0;
    // Folds two failures into one: a token that did not parse and one whose last part lacks the
    // NUL. For a cluster-scoped object the namespace is empty and the NUL comes first, at position
    // 0, which is valid.
    auto nul = valid ? start->find('\0') : std::string::npos;
    if (nul == std::string::npos) {
      return statusResponse(Error("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)",
                                  ErrorKind::BadRequest));
    }
    if (lifetime && wallMillis() - began >= lifetime->count()) {
      HttpResponse r = statusResponse(Error(
          "The provided continue parameter is too old to display a consistent list result. You "
          "can start a new list without the continue parameter, or use the continue token in "
          "this response to retrieve the remainder of the results. Continuing with the provided "
          "token results in an inconsistent list - objects that were created, modified, or "
          "deleted between the time the first chunk was returned and now may show up in the "
          "list.",
          ErrorKind::Unavailable));
      // Unavailable gives 503 here, because the message does not start with the words that
      // httpCodeOf takes for a 410. The status, code and reason are therefore set by hand, all
      // three alike.
      r.status = 410;
      Json s = Json::parse(r.body);
      s["code"] = 410;
      s["reason"] = "Expired";
      r.body = s.dump();
      return r;
    }
    // The list goes on after the last item given (items are ordered by namespace, then name).
    out.page.after.emplace(start->substr(0, nul), start->substr(nul + 1));
    out.page.before = before;
    out.rv = rv;
  }
  out.began = began;
  return std::nullopt;
}

// Builds the list as text around the items and not as one Json value, because the objects already
// carry their serialised form. Both selectors and the token are checked before the store is read.
HttpResponse ApiServer::list(const HttpRequest& req, const Target& target) {
  const ResourceType& t = *target.type;
  auto labels = LabelSelector::parse(req.param("labelSelector"));
  if (!labels) return statusResponse(labels.error());
  auto fields = FieldSelector::parse(req.param("fieldSelector"));
  if (!fields) return statusResponse(fields.error());
  // Pages: `limit` items at most, and a continue token naming the list's resource version, the
  // last item given and when the list began, from which the next page goes on.
  PageRequest page;
  if (auto refused = pageRequest(req, continueLifetime_, page); refused) return std::move(*refused);
  ListResult items = store_.list(t, target.ns, *labels, *fields, page.page);
  // Later pages repeat the version of the first one. A client that starts to watch from it after
  // the last page is then told of the changes made while it was paging.
  if (page.rv) items.resourceVersion = *page.rv;
  std::string continueToken;
  const int64_t remaining = items.remaining;
  // A token is given only when more items follow. back needs at least one item on this page, which
  // relies on store_.list not reporting a remainder beside an empty page. The count in the token
  // adds up: 2 given before and 2 on this page make 4.
  if (remaining > 0) {
    const auto& last = items.items.back();
    continueToken = fmt::format(
        "{}.{}.{}.{}", items.resourceVersion, page.began,
        page.page.before + static_cast<int64_t>(items.items.size()),
        hexOf(last->ns() + std::string(1, '\0') + last->name()));
  }
  if (wantsTable(req))
    return HttpResponse::json(
        200, tableBody(t, items.items, req.param("includeObject"), items.resourceVersion));
  // Strings go through Json so that they are quoted and escaped; the rest of the frame is fixed
  // text.
  std::string head =
      "{\"apiVersion\":" + Json(t.apiVersion(target.version)).dump() + ",\"items\":[";
  std::string meta = fmt::format("\"resourceVersion\":\"{}\"", items.resourceVersion);
  if (!continueToken.empty()) {
    meta = fmt::format("\"continue\":{},{},\"remainingItemCount\":{}", Json(continueToken).dump(),
                       meta, remaining);
  }
  std::string tail =
      "],\"kind\":" + Json(t.kind + "List").dump() + ",\"metadata\":{" + meta + "}}";
  // The kept texts are in the storage version, so here each object is serialised anew and joined
  // into a single body.
  if (target.version != t.storageVersion()) {
    std::string body = head;
    bool first = true;
    for (auto& o : items.items) {
      if (!first) body += ',';
      first = false;
      body += serveText(t, *o, target.version);
    }
    body += tail;
    return HttpResponse::json(200, std::move(body));
  }
  // The body is sent straight from each object's cached text: no list-sized buffer is built.
  struct Parts {
    std::vector<ObjectPtr> items;
    std::string head, tail;
  };
  // Moved into shared storage before any piece is taken, because the pieces refer to the strings
  // at their final place.
  auto parts =
      std::make_shared<Parts>(Parts{std::move(items.items), std::move(head), std::move(tail)});
  HttpResponse r = HttpResponse::json(200, "");
  // Room for the items, the commas, the head and the tail. Three items need 3 + 2 + 2 = 7 pieces,
  // and 8 are reserved.
  r.pieces.reserve(parts->items.size() * 2 + 2);
  r.pieces.emplace_back(parts->head);
  bool first = true;
  for (const auto& o : parts->items) {
    if (!first) r.pieces.emplace_back(",");
    first = false;
    r.pieces.emplace_back(o->text);
  }
  r.pieces.emplace_back(parts->tail);
  // Keeps the head, the tail and the objects alive for as long as the response. An object deleted
  // from the store while the answer is being sent still has its text.
  r.owner = parts;
  return r;
}

HttpResponse ApiServer::watch(const HttpRequest& req, const Target& target) {
  auto labels = LabelSelector::parse(req.param("labelSelector"));
  if (!labels) return statusResponse(labels.error());
  auto fields = FieldSelector::parse(req.param("fieldSelector"));
  if (!fields) return statusResponse(fields.error());
  std::string rvText = req.param("resourceVersion");
  uint64_t since = 0;
  // Without a version, or with "0", the watch starts with the present objects as ADDED events.
  // With any other version it sends just what happened after it.
  bool initial = rvText.empty() || rvText == "0";
  if (!initial) {
    try {
      since = std::stoull(rvText);
    } catch (const std::exception&) {
      return statusResponse(
          Error(fmt::format("invalid resource version {}", brevik::text::quote(rvText)),
                ErrorKind::BadRequest));
    }
  }
  // In seconds, so half an hour. A timeoutSeconds that cannot be read leaves this in place and
  // does not refuse the watch.
  long timeout = 1800;
  if (req.hasParam("timeoutSeconds")) {
    try {
      timeout = std::stol(req.param("timeoutSeconds"));
    } catch (const std::exception&) {
    }
  }
  HttpResponse r;
  r.status = 200;
  r.contentType = "application/json";
  // The stream function runs after this method has returned, when target and req may be gone, so
  // what it needs is copied. It also holds this, so the ApiServer must outlive the streams it has
  // handed out.
  TypePtr type = target.type;
  std::string ns = target.ns, version = target.version;
  LabelSelector ls = *labels;
  FieldSelector fs = *fields;
  r.stream = [this, type, ns, version, ls, fs, initial, since, timeout](StreamSink& sink) mutable {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    auto matches = [&](const StoredObject& o) {
      // An empty namespace on a namespaced type means all of them.
      if (type->namespaced() && !ns.empty() && o.ns() != ns) return false;
      const Json& meta = o.json["metadata"];
      // An object without labels is matched against a null value and not skipped, as a selector
      // can also ask for a label to be absent.
      if (!ls.empty() && !ls.matches(meta.contains("labels") ? meta["labels"] : Json()))
        return false;
      return fs.empty() || fs.matches(o.json);
    };
    if (initial) {
      ListResult items = store_.list(*type, ns, ls, fs);
      for (auto& o : items.items) {
        std::string line =
            fmt::format("{{\"type\":\"ADDED\",\"object\":{}}}\n", serveText(*type, *o, version));
        if (!sink.write(line)) return;
      }
      // Going on from the version of the list closes the gap between the two steps: a change made
      // after the listing has a higher version and comes as an event.
      since = items.resourceVersion;
    }
    while (sink.open() && !stopping_ && std::chrono::steady_clock::now() < deadline) {
      // Waits a short while for news and then returns, so that a quiet watch still notices a
      // closed client, stop or the deadline. A longer wait would delay all but stop, which wakes
      // the waiting calls itself.
      auto events = store_.eventsSince(*type, since, std::chrono::milliseconds(250));
      // The answer has already begun with status 200, so a version that is too old can no longer
      // be refused by status. The Status goes out as an ERROR event, and the stream ends so that
      // the client can list again.
      if (!events) {
        Json status = Json::parse(statusResponse(events.error()).body);
        sink.write(fmt::format("{{\"type\":\"ERROR\",\"object\":{}}}\n", status.dump()));
        return;
      }
      for (const auto& e : *events) {
        // Moved forward before the filter, so events that do not match are not fetched again in
        // the next round.
        since = e.resourceVersion;
        if (!matches(*e.object)) continue;
        std::string line = fmt::format("{{\"type\":\"{}\",\"object\":{}}}\n", eventTypeName(e.type),
                                       serveText(*type, *e.object, version));
        if (!sink.write(line)) return;
      }
    }
  };
  return r;
}

}  // namespace sim
