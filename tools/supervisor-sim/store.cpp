/*
 * Keeps Kubernetes-style objects in memory, in buckets per resource type, and turns each stored or
 * dropped object into one numbered event. The counter rv_ supplies the number, which serves both
 * as the object's resourceVersion and as its place in log_. create, update, patch and remove run
 * the admission hooks without holding mu_, then lock it and look the object up again before
 * writing; put and mutate skip admission. Writes end in storeLocked or dropLocked, which change
 * the buckets, append to the log and wake waiters. A dispatcher thread hands the log to observers,
 * while eventsSince reads the same log for watches. Methods ending in Locked expect the caller to
 * hold mu_.
 */
#include "store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

#include "patch.hpp"
#include "tls.hpp"
#include "util/text.hpp"

namespace sim {

using brevik::fail;

namespace {

constexpr size_t kLogKeep = 200000;  // events kept for watches resuming from a resourceVersion

// ns() and name() return references, so their fallback has to be a string that outlives the call.
const std::string kEmpty;

// The version is not part of the key, so all versions of a resource share one bucket. A core type
// has an empty group and ends in a dot, as in "pods.".
std::string bucketKey(const ResourceType& t) {
  return t.resource + "." + t.group;
}

// Returns a reference into obj, or to a shared empty object when metadata is missing or not an
// object, so callers can search it without a check. The reference must not outlive obj.
const Json& metaOf(const Json& obj) {
  static const Json empty = Json::object();
  auto it = obj.find("metadata");
  return it != obj.end() && it->is_object() ? *it : empty;
}

// A missing field and one that is not a string both come back empty, so callers cannot tell them
// from an empty value.
std::string metaString(const Json& obj, const char* key) {
  const Json& m = metaOf(obj);
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Limits the whole name to 253 characters and checks it label by label. "a-b.c" passes, "-a" fails
// on its first character, and "A" gets past isalnum but fails the lowercase loop. Label length is
// not limited here; isDnsLabel adds the limit of 63.
bool isDnsSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (const auto& label : brevik::text::split(s, ".")) {
    if (label.empty()) return false;
    // The casts matter: passing a negative char to the isalnum family is undefined behaviour.
    if (!std::isalnum(static_cast<unsigned char>(label.front())) ||
        !std::isalnum(static_cast<unsigned char>(label.back())))
      return false;
    for (char c : label)
      if (!(std::islower(static_cast<unsigned char>(c)) ||
            std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
        return false;
  }
  return true;
}

bool isDnsLabel(std::string_view s) {
  return s.size() <= 63 && s.find('.') == std::string_view::npos && isDnsSubdomain(s);
}

// Everything but metadata and status: what a spec change is measured on.
Json specPart(const Json& obj) {
  // apiVersion and kind are dropped as well, so writing the same content through another version
  // does not count as a spec change. Sorting the keys keeps their order from counting as one
  // either.
  Json out = obj;
  if (out.is_object()) {
    out.erase("metadata");
    out.erase("status");
    out.erase("apiVersion");
    out.erase("kind");
  }
  return brevik::json::sortedKeys(out);
}

// The object without the fields a no-op write would still change.
Json comparable(const Json& obj) {
  // Two objects that differ here only in resourceVersion, managedFields or key order compare
  // equal, which lets writeLocked and mutate return the old object without a new event.
  Json out = obj;
  if (out.contains("metadata") && out["metadata"].is_object()) {
    out["metadata"].erase("resourceVersion");
    out["metadata"].erase("managedFields");
  }
  return brevik::json::sortedKeys(out);
}

// An empty array counts as no finalizers, so it does not hold up a deletion.
bool hasFinalizers(const Json& obj) {
  const Json& m = metaOf(obj);
  auto it = m.find("finalizers");
  return it != m.end() && it->is_array() && !it->empty();
}

// Moves plain-text stringData into base64 data: {"stringData": {"k": "hi"}} becomes {"data": {"k":
// "aGk="}}. A key present in both takes the stringData value, and values that are not strings are
// dropped.
void foldStringData(Json& obj) {
  if (!obj.contains("stringData")) return;
  // Copied, because the erase on the next line would destroy what a reference points at.
  const Json sd = obj["stringData"];
  obj.erase("stringData");
  if (!sd.is_object()) return;
  if (!obj.contains("data") || !obj["data"].is_object()) obj["data"] = Json::object();
  for (auto it = sd.begin(); it != sd.end(); ++it)
    if (it->is_string()) obj["data"][it.key()] = base64Encode(it->get<std::string>());
}

Error conflictError(const ResourceType& t, std::string_view name) {
  return Error(fmt::format("Operation cannot be fulfilled on {} {}: the object has been modified; "
                           "please apply your changes to the latest version and try again",
                           t.qualifiedResource(), brevik::text::quote(name)),
               ErrorKind::Conflict);
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------------

std::string_view eventTypeName(EventType t) {
  switch (t) {
    case EventType::Added:
      return "ADDED";
    case EventType::Modified:
      return "MODIFIED";
    case EventType::Deleted:
      return "DELETED";
  }
  // Reached only by a value that none of the cases covers.
  return "ERROR";
}

// The reference points into json or at kEmpty, so it is good for as long as the StoredObject is.
// Callers that keep the namespace longer must copy it.
const std::string& StoredObject::ns() const {
  auto m = json.find("metadata");
  if (m == json.end()) return kEmpty;
  auto it = m->find("namespace");
  return it != m->end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

const std::string& StoredObject::name() const {
  auto m = json.find("metadata");
  if (m == json.end()) return kEmpty;
  auto it = m->find("name");
  return it != m->end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

Error admissionDenied(std::string_view webhook, std::string_view message) {
  return Error(fmt::format("admission webhook {} denied the request: {}",
                           brevik::text::quote(webhook), message),
               ErrorKind::Denied);
}

Error notFound(const ResourceType& t, std::string_view name) {
  return Error(fmt::format("{} {} not found", t.qualifiedResource(), brevik::text::quote(name)),
               ErrorKind::NotFound);
}

Error alreadyExists(const ResourceType& t, std::string_view name) {
  return Error(
      fmt::format("{} {} already exists", t.qualifiedResource(), brevik::text::quote(name)),
      ErrorKind::AlreadyExists);
}

// The Invalid kind is put on the cause, while the outer error carries the full sentence with kind
// and name.
Error invalid(const ResourceType& t, std::string_view name, std::string_view causes) {
  return Error::withCause(
      fmt::format("{} {} is invalid: {}", t.qualifiedKind(), brevik::text::quote(name), causes),
      Error(std::string(causes), ErrorKind::Invalid));
}

Error invalidFields(const ResourceType& t, std::string_view name,
                    const std::vector<FieldError>& errs) {
  // Each field error becomes its own Invalid member of the joined cause, and the outer message
  // lists them all in one line.
  std::vector<Error> members;
  for (const auto& e : errs) members.emplace_back(e.text(), ErrorKind::Invalid);
  return Error::withCause(fmt::format("{} {} is invalid: {}", t.qualifiedKind(),
                                      brevik::text::quote(name), joinFieldErrors(errs)),
                          Error::join(std::move(members), ", "));
}

// The schema is looked up by the object's own apiVersion, so it matters whether a caller
// overwrites that field before or after this call. Without a schema for that version the object is
// left as it is.
void normalizeObject(const ResourceType& t, Json& obj) {
  const Schema* s = t.schemaFor(obj.value("apiVersion", ""));
  if (!s) return;
  s->prune(obj);
  s->applyDefaults(obj);
}

// No schema for the object's version means there is nothing to check, and the object passes.
Result<void> validateObject(const ResourceType& t, std::string_view name, const Json& obj) {
  const Schema* s = t.schemaFor(obj.value("apiVersion", ""));
  if (!s) return {};
  auto errs = s->validate(obj);
  if (errs.empty()) return {};
  return fail(invalidFields(t, name, errs));
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // The fixed format gives 20 characters for a four-digit year, so it fits with its terminator.
  // Fractions of a second are not written.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool parseTimestamp(std::string_view text, std::chrono::system_clock::time_point& out) {
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise. When parsing fails,
  // out keeps its former value.
  std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return false;
  out = std::chrono::system_clock::from_time_t(timegm(&tm));
  return true;
}

std::string newUid() {
  // One generator per thread, so drawing numbers needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Forces the version and variant bits of a random (version 4) UUID. If the low 16 bits of a are
  // 0xabcd, the mask leaves 0x0bcd and the or gives 0x4bcd, so the third group starts with 4. In b
  // the top two bits become 10, so the fourth group starts with 8, 9, a or b.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     b >> 48, b & 0xffffffffffffULL);
}

// ---- the store ------------------------------------------------------------------------------

struct ObjectStore::Bucket {
  // Namespace first, then name; objects of cluster-scoped types sit under the empty namespace. The
  // sorted maps give list a stable order to page through. std::less<> lets the outer map be
  // searched by string_view, while the inner one needs a std::string.
  std::map<std::string, std::map<std::string, ObjectPtr>, std::less<>> byNs;
};

ObjectStore::ObjectStore() : types_(std::make_shared<TypeRegistry>()) {
  clock_ = [] { return std::chrono::system_clock::now(); };
  for (auto& t : coreTypes()) types_->add(t);
  // Started in the constructor body, when all members are built, because the loop uses the mutexes
  // and the log straight away.
  dispatcher_ = std::thread([this] { dispatchLoop(); });
}

ObjectStore::~ObjectStore() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the dispatcher and eventsSince, which test it under the same mutex,
    // cannot miss it between testing and going to sleep. Events not yet dispatched at this point
    // are not delivered, as the loop returns first.
    stopping_ = true;
  }
  changed_.notify_all();
  obsCv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void ObjectStore::setClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
}

// Takes no lock itself; the callers here already hold mu_, under which setClock replaces clock_.
std::string ObjectStore::timestamp() const {
  return formatTimestamp(clock_());
}

uint64_t ObjectStore::resourceVersion() const {
  std::lock_guard lock(mu_);
  return rv_;
}

// Creates the bucket on first use. Reads go through findBucket instead, which leaves buckets_
// unchanged and returns null for a type nothing was stored under.
ObjectStore::Bucket& ObjectStore::bucket(const ResourceType& t) {
  auto& b = buckets_[bucketKey(t)];
  if (!b) b = std::make_unique<Bucket>();
  return *b;
}

const ObjectStore::Bucket* ObjectStore::findBucket(const ResourceType& t) const {
  auto it = buckets_.find(bucketKey(t));
  return it == buckets_.end() ? nullptr : it->second.get();
}

// For a cluster-scoped type ns is ignored. The result stays usable after mu_ is released: a write
// puts a new StoredObject in the map instead of editing the old one, so a holder keeps a
// consistent snapshot.
ObjectPtr ObjectStore::findLocked(const ResourceType& t, std::string_view ns,
                                  std::string_view name) const {
  const Bucket* b = findBucket(t);
  if (!b) return nullptr;
  auto n = b->byNs.find(t.namespaced() ? ns : std::string_view());
  if (n == b->byNs.end()) return nullptr;
  auto o = n->second.find(std::string(name));
  return o == n->second.end() ? nullptr : o->second;
}

// Prefers the registered definition, so that stored events share its pointer. A type the registry
// does not know gets a copy of the caller's.
TypePtr ObjectStore::typeLocked(const ResourceType& t) const {
  if (auto p = types_->byResource(t.group, t.resource)) return p;
  return std::make_shared<const ResourceType>(t);
}

Result<ObjectPtr> ObjectStore::get(const ResourceType& t, std::string_view ns,
                                   std::string_view name) const {
  std::lock_guard lock(mu_);
  if (auto o = findLocked(t, ns, name)) return o;
  return fail(notFound(t, name));
}

ListResult ObjectStore::list(const ResourceType& t, std::string_view ns,
                             const LabelSelector& labels, const FieldSelector& fields,
                             const ListPage& page) const {
  ListResult out;
  std::lock_guard lock(mu_);
  // Read under the same lock as the items, so a watch started from this version neither misses nor
  // repeats a change relative to the list.
  out.resourceVersion = rv_;
  const Bucket* b = findBucket(t);
  if (!b) return out;
  // Decides how the remaining count is found. With a selector, the objects past the page must be
  // tested one by one; without one, the count follows from the map sizes and the walk can stop
  // early.
  const bool selected = !labels.empty() || !fields.empty();
  auto matches = [&](const ObjectPtr& o) {
    return (labels.empty() || labels.matches(metaOf(o->json).value("labels", Json()))) &&
           (fields.empty() || fields.matches(o->json));
  };
  const bool paged = page.limit > 0;
  bool more = false;  // an object matches past the page
  // The objects of one namespace after `afterName`; false once the walk can stop.
  auto take = [&](const std::map<std::string, ObjectPtr>& objs, std::string_view afterName) {
    // Resumes strictly after the last name given out. upper_bound does not need that name to
    // exist, so a page can continue even if the object was deleted in between.
    auto it = afterName.empty() ? objs.begin() : objs.upper_bound(std::string(afterName));
    for (; it != objs.end(); ++it) {
      if (!matches(it->second)) continue;
      if (!paged || out.items.size() < page.limit) {
        out.items.push_back(it->second);
        continue;
      }
      more = true;
      if (!selected) return false;
      // Keeps walking after the page is full, because only testing the rest tells how many match
      // the selector.
      ++out.remaining;
    }
    return true;
  };
  std::string_view afterNs, afterName;
  if (page.after) std::tie(afterNs, afterName) = std::tie(page.after->first, page.after->second);
  size_t inScope = 0;
  if (!t.namespaced() || ns.empty()) {
    for (const auto& [n, objs] : b->byNs) inScope += objs.size();
    // Starts at the namespace where the previous page ended, and afterName applies in that
    // namespace alone; later ones are taken from their first object. Without a cursor afterNs is
    // empty, so the walk starts at the beginning.
    for (auto it = b->byNs.lower_bound(afterNs); it != b->byNs.end(); ++it) {
      if (!take(it->second, page.after && it->first == afterNs ? afterName : std::string_view()))
        break;
    }
  } else if (auto it = b->byNs.find(ns); it != b->byNs.end()) {
    inScope = it->second.size();
    // If ns sorts before the cursor's namespace, the earlier pages have already passed it and
    // nothing is left to return.
    if (!page.after || ns >= afterNs)
      take(it->second, page.after && ns == afterNs ? afterName : std::string_view());
  }
  if (more && !selected) {
    // With 10 objects in scope, 4 on earlier pages and 3 on this one, 3 remain. If those 4 were
    // deleted meanwhile, 6 - 4 - 3 gives -1, which is raised to 1 because `more` has already
    // proved that another object matches.
    out.remaining = std::max<int64_t>(
        1, static_cast<int64_t>(inScope) - page.before - static_cast<int64_t>(out.items.size()));
  }
  return out;
}

bool ObjectStore::namespaceExists(std::string_view ns) const {
  std::lock_guard lock(mu_);
  auto nsType = types_->byResource("", "namespaces");
  return nsType && findLocked(*nsType, "", ns) != nullptr;
}

// Inserts or replaces without checks of its own; refusing a bad write is up to the caller. The map
// keys are read from the object's metadata, so name and namespace must be final by now.
ObjectPtr ObjectStore::storeLocked(const TypePtr& t, Json obj, EventType type) {
  uint64_t rv = ++rv_;
  // The version is kept twice, as a string in the JSON for clients and as a number in
  // StoredObject. The conflict checks compare one with the other, so both must be set from the
  // same rv.
  obj["metadata"]["resourceVersion"] = std::to_string(rv);
  auto o = std::make_shared<StoredObject>();
  o->resourceVersion = rv;
  o->json = std::move(obj);
  // The replace handler puts a substitute character where a string is not valid UTF-8; the default
  // handler would throw in the middle of the write.
  o->text = o->json.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string ns = t->namespaced() ? o->ns() : std::string();
  bucket(*t).byNs[ns][o->name()] = o;
  // Appended before a definition change is acted on and under the same lock that raised rv_, so
  // log_ stays sorted by version. The binary searches in dispatchLoop and eventsSince depend on
  // that.
  log_.push_back(Event{type, t, o, rv});
  if (log_.size() > kLogKeep) {
    // The floor is the version of the newest event discarded. If event 7 is dropped, a watch from
    // 7 still finds everything from 8 on, but one from 6 has lost an event and is refused.
    logFloor_ = log_.front().resourceVersion;
    log_.pop_front();
  }
  changed_.notify_all();
  // The registry is updated in the same locked step, so the type can be looked up as soon as the
  // definition is stored.
  if (t->group == "apiextensions.k8s.io" && t->resource == "customresourcedefinitions")
    onCrdChanged(o->json, false);
  return o;
}

// A deletion takes a version of its own, so the Deleted event sorts after the object's last write.
// It carries the last content under the new version and leaves obj itself untouched for those
// still holding it.
ObjectPtr ObjectStore::dropLocked(const TypePtr& t, const ObjectPtr& obj) {
  uint64_t rv = ++rv_;
  Bucket& b = bucket(*t);
  std::string ns = t->namespaced() ? obj->ns() : std::string();
  if (auto it = b.byNs.find(ns); it != b.byNs.end()) {
    it->second.erase(obj->name());
    // Removes a namespace's map along with its last object, so byNs does not fill up with empty
    // entries.
    if (it->second.empty()) b.byNs.erase(it);
  }
  Json last = obj->json;
  last["metadata"]["resourceVersion"] = std::to_string(rv);
  auto o = std::make_shared<StoredObject>();
  o->resourceVersion = rv;
  o->json = std::move(last);
  o->text = o->json.dump(-1, ' ', false, Json::error_handler_t::replace);
  log_.push_back(Event{EventType::Deleted, t, o, rv});
  if (log_.size() > kLogKeep) {
    logFloor_ = log_.front().resourceVersion;
    log_.pop_front();
  }
  changed_.notify_all();
  if (t->group == "apiextensions.k8s.io" && t->resource == "customresourcedefinitions")
    onCrdChanged(o->json, true);
  if (t->group.empty() && t->resource == "namespaces") {
    // The namespace's content goes with it.
    for (auto& [key, bk] : buckets_) {
      auto it = bk->byNs.find(obj->name());
      if (it == bk->byNs.end()) continue;
      // A copy, because dropLocked erases names from the live map, and the map itself with the
      // last name, which would invalidate the loop. Finalizers on the children are not consulted
      // on this path.
      auto objs = it->second;
      for (auto& [name, child] : objs) {
        TypePtr ct = nullptr;
        // buckets_ holds just the key, so the type is found by rebuilding the key of each
        // registered type.
        for (auto& ty : types_->all())
          if (bucketKey(*ty) == key) ct = ty;
        if (ct) dropLocked(ct, child);
      }
    }
  } else {
    collectGarbageLocked(o, 0);
  }
  return o;
}

// Objects whose every owner is gone are deleted (background propagation).
void ObjectStore::collectGarbageLocked(const ObjectPtr& gone, int depth) {
  if (depth > 16) return;
  // Owners are matched by uid, so an object without one cannot have dependents.
  std::string uid = metaString(gone->json, "uid");
  if (uid.empty()) return;
  // Victims are gathered first and handled afterwards, since dropping an object changes the maps
  // being walked here.
  std::vector<std::pair<TypePtr, ObjectPtr>> victims;
  for (auto& ty : types_->all()) {
    const Bucket* b = findBucket(*ty);
    if (!b) continue;
    for (const auto& [ns, objs] : b->byNs) {
      // Dependents of a namespaced type are looked for in the namespace of the gone object only.
      if (ty->namespaced() && ns != gone->ns()) continue;
      for (const auto& [name, o] : objs) {
        const Json& m = metaOf(o->json);
        auto refs = m.find("ownerReferences");
        if (refs == m.end() || !refs->is_array() || refs->empty()) continue;
        bool ownedByGone = false;
        bool otherOwnerAlive = false;
        for (const auto& r : *refs) {
          // Comparing uids rather than names means that an object recreated under the same name
          // does not count as the old owner.
          if (r.value("uid", "") == uid) {
            ownedByGone = true;
          } else {
            otherOwnerAlive = true;  // conservative: keep objects with other owners
          }
        }
        if (ownedByGone && !otherOwnerAlive) victims.emplace_back(ty, o);
      }
    }
  }
  for (auto& [ty, o] : victims) {
    // Looked up again because dropping an earlier victim collects that victim's own dependents,
    // which may include this one. Chains unwind this way: dropping a ReplicaSet drops its Pods
    // before this loop goes on.
    auto cur = findLocked(*ty, o->ns(), o->name());
    if (!cur) continue;
    // An object with finalizers is marked as terminating instead of dropped. If it is already
    // marked, it keeps its first deletionTimestamp and no event is logged.
    if (hasFinalizers(cur->json)) {
      if (!metaOf(cur->json).contains("deletionTimestamp")) {
        Json next = cur->json;
        next["metadata"]["deletionTimestamp"] = timestamp();
        next["metadata"]["deletionGracePeriodSeconds"] = 0;
        storeLocked(ty, std::move(next), EventType::Modified);
      }
    } else {
      dropLocked(ty, cur);
    }
  }
}

// Runs under mu_ from storeLocked and dropLocked. Removing a definition discards the whole bucket
// of its type in one step, without an event per object. A definition whose kind is already taken
// is stored, but its type is not registered.
void ObjectStore::onCrdChanged(const Json& crd, bool deleted) {
  auto t = typeFromCrd(crd);
  if (!t) return;
  if (deleted) {
    types_->remove(t->group, t->resource);
    buckets_.erase(bucketKey(*t));
  } else if (!types_->kindConflict(*t)) {
    types_->add(*t);
  }
}

// Hooks run one after another in order of their names, all on the same req, and the first refusal
// ends the chain. Callers must not hold mu_, so that a hook can read the store.
Result<void> ObjectStore::admit(AdmissionRequest& req) const {
  std::map<std::string, AdmissionHook> hooks;
  {
    std::lock_guard lock(hooksMu_);
    // Copied so that hooksMu_ is free while hooks run; a hook may then add or remove hooks itself.
    hooks = hooks_;
  }
  for (auto& [name, hook] : hooks) {
    auto r = hook(req);
    if (!r) return r;
  }
  return {};
}

void ObjectStore::setAdmission(const std::string& name, AdmissionHook hook) {
  std::lock_guard lock(hooksMu_);
  hooks_[name] = std::move(hook);
}

// A request that copied the hooks before this call can still run the removed one.
void ObjectStore::removeAdmission(const std::string& name) {
  std::lock_guard lock(hooksMu_);
  hooks_.erase(name);
}

// Works in two phases. The object is shaped, admitted and validated without the lock; then, under
// mu_, come the checks that depend on other objects, followed by the write.
Result<ObjectPtr> ObjectStore::create(const ResourceType& t, std::string_view ns, Json obj) {
  if (!obj.is_object()) return fail("the object must be a JSON object", ErrorKind::BadRequest);
  std::string kind = obj.value("kind", "");
  if (!kind.empty() && kind != t.kind)
    return fail(fmt::format("the kind {} does not match the resource {}", brevik::text::quote(kind),
                            t.qualifiedResource()),
                ErrorKind::BadRequest);
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = Json::object();
  Json& meta = obj["metadata"];
  std::string objNs = meta.value("namespace", "");
  if (t.namespaced()) {
    // ns may now view objNs, a separate copy, so writing to meta below does not disturb it.
    if (ns.empty()) ns = objNs;
    if (ns.empty()) return fail("the namespace of the object is missing", ErrorKind::BadRequest);
    if (!objNs.empty() && objNs != ns)
      return fail(
          "the namespace of the provided object does not match the namespace sent on the "
          "request",
          ErrorKind::BadRequest);
    meta["namespace"] = std::string(ns);
  } else {
    meta.erase("namespace");
  }
  std::string name = meta.value("name", "");
  if (name.empty()) {
    std::string gen = meta.value("generateName", "");
    if (gen.empty())
      return fail(
          invalid(t, "", "metadata.name: Required value: name or generateName is required"));
    // 27 characters without vowels; sizeof also counts the terminator, hence the minus one. "web-"
    // might become "web-x7k2p". A clash with an existing name is not retried and ends in
    // alreadyExists.
    static const char alphabet[] = "bcdfghjklmnpqrstvwxz2456789";
    thread_local std::mt19937 rng{std::random_device{}()};
    name = gen;
    for (int i = 0; i < 5; ++i) name += alphabet[rng() % (sizeof alphabet - 1)];
    meta["name"] = name;
  }
  // Namespaces have the stricter rule because they must be a single label: "a.b" is a valid name
  // for a ConfigMap but not for a namespace.
  bool nameOk =
      t.group.empty() && t.resource == "namespaces" ? isDnsLabel(name) : isDnsSubdomain(name);
  if (!nameOk) {
    return fail(invalid(
        t, name,
        fmt::format(
            "metadata.name: Invalid value: {}: a lowercase RFC 1123 subdomain must consist "
            "of lower case alphanumeric characters, '-' or '.', and must start and end with "
            "an alphanumeric character (e.g. 'example.com', regex used for validation is "
            "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')",
            brevik::text::quote(name))));
  }
  normalizeObject(t, obj);
  // Fetched before the next line replaces the client's apiVersion with the type's own, and kept
  // for the validation after admission.
  const Schema* schema = t.schemaFor(obj.value("apiVersion", ""));
  obj["apiVersion"] = t.apiVersion();
  obj["kind"] = t.kind;
  // These fields belong to the store, so values sent by the client are discarded. metadata is
  // looked up afresh, because the top-level inserts above may have moved the object's members and
  // left meta dangling.
  for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "deletionTimestamp",
                        "deletionGracePeriodSeconds", "generation", "managedFields"})
    obj["metadata"].erase(k);
  // For such custom types the status has its own subresource, so a status sent along with a create
  // is ignored.
  if (t.fromCrd && t.statusSubresource) obj.erase("status");
  if (t.group.empty() && t.kind == "Secret") {
    foldStringData(obj);
    if (!obj.contains("type")) obj["type"] = "Opaque";
  }
  if (t.group.empty() && t.kind == "Namespace") obj["status"] = {{"phase", "Active"}};
  if (t.group == "apiextensions.k8s.io" && t.kind == "CustomResourceDefinition" &&
      !typeFromCrd(obj))
    return fail(invalid(t, name, "spec: Invalid value: the definition is incomplete"));

  std::string nsCopy(ns);
  AdmissionRequest req{
      Operation::Create, Subresource::None, t, t.namespaced() ? nsCopy : "", name, &obj, nullptr};
  // Comes before validation, so that whatever the hooks did to obj is checked against the schema
  // as well.
  if (auto r = admit(req); !r) return fail(r.error());
  if (schema) {
    if (auto errs = schema->validate(obj); !errs.empty()) return fail(invalidFields(t, name, errs));
  }

  // The lock is held from here to the write, so the namespace cannot vanish in between, and of two
  // concurrent creates of one name the second gets alreadyExists.
  std::lock_guard lock(mu_);
  if (t.namespaced()) {
    auto nsType = types_->byResource("", "namespaces");
    auto nsObj = nsType ? findLocked(*nsType, "", nsCopy) : nullptr;
    if (!nsObj) return fail(notFound(*nsType, nsCopy));
    if (metaOf(nsObj->json).contains("deletionTimestamp"))
      return fail(fmt::format("{} {} is forbidden: unable to create new content in namespace {} "
                              "because it is being terminated",
                              t.qualifiedResource(), brevik::text::quote(name), nsCopy),
                  ErrorKind::Forbidden);
  }
  if (findLocked(t, nsCopy, name)) return fail(alreadyExists(t, name));
  obj["metadata"]["uid"] = newUid();
  obj["metadata"]["creationTimestamp"] = timestamp();
  if (t.generation) obj["metadata"]["generation"] = 1;
  // onCrdChanged makes the same test when the object is stored, so the status written here agrees
  // with the registry.
  if (t.group == "apiextensions.k8s.io" && t.kind == "CustomResourceDefinition" &&
      types_->kindConflict(*typeFromCrd(obj))) {
    // As an API server does: the definition is kept, but its kind is another definition's, so
    // its names are not accepted and nothing is served for it.
    std::string kind = obj["spec"]["names"].value("kind", "");
    obj["status"] = {
        {"acceptedNames", Json::object()},
        {"conditions",
         Json::array({{{"type", "NamesAccepted"},
                       {"status", "False"},
                       {"reason", "KindConflict"},
                       {"message", fmt::format("{} is already in use", brevik::text::quote(kind))}},
                      {{"type", "Established"},
                       {"status", "False"},
                       {"reason", "NotAccepted"},
                       {"message", "not all names are accepted"}}})},
        {"storedVersions", Json::array()}};
  } else if (t.group == "apiextensions.k8s.io" && t.kind == "CustomResourceDefinition") {
    obj["status"] = {{"acceptedNames", obj["spec"]["names"]},
                     {"conditions", Json::array({{{"type", "NamesAccepted"}, {"status", "True"}},
                                                 {{"type", "Established"}, {"status", "True"}}})},
                     {"storedVersions", Json::array({typeFromCrd(obj)->storageVersion()})}};
  }
  return storeLocked(typeLocked(t), std::move(obj), EventType::Added);
}

// Shared last step of update and patch: merges the client's object with the stored one, then
// stores, drops or does nothing. old must be the current object, looked up under the lock that is
// still held.
Result<ObjectPtr> ObjectStore::writeLocked(const TypePtr& t, const ObjectPtr& old, Json next,
                                           Subresource sub) {
  const Schema* schema = t->schemaFor(next.value("apiVersion", ""));
  Json merged;
  if (sub == Subresource::Status) {
    // A status write starts from the stored object and takes over nothing but status; other
    // differences in next are ignored without an error.
    merged = old->json;
    if (next.contains("status")) {
      merged["status"] = next["status"];
    } else {
      merged.erase("status");
    }
  } else {
    merged = std::move(next);
    // Top-level keys first: inserting into an ordered object moves its members.
    if (t->statusSubresource && !(t->group.empty() && t->resource == "namespaces")) {
      // The reverse of the branch above: an ordinary write keeps the stored status, whatever the
      // client sent. Namespaces are exempt, so their status can be changed this way.
      if (old->json.contains("status")) {
        merged["status"] = old->json["status"];
      } else {
        merged.erase("status");
      }
    }
    if (t->group.empty() && t->kind == "Secret") foldStringData(merged);
    merged["apiVersion"] = t->apiVersion();
    merged["kind"] = t->kind;
    Json& m = merged["metadata"];
    const Json& om = metaOf(old->json);
    // Fields the client cannot change: each takes its stored value, or is removed if the stored
    // object has none. That keeps uid and name fixed and prevents a client from setting or
    // clearing deletionTimestamp.
    for (const char* k : {"uid", "creationTimestamp", "deletionTimestamp",
                          "deletionGracePeriodSeconds", "generation", "namespace", "name"}) {
      if (om.contains(k)) {
        m[k] = om[k];
      } else {
        m.erase(k);
      }
    }
    m.erase("managedFields");
    // Changing replicas from 2 to 3 raises generation from 4 to 5, while changing a label leaves
    // it at 4.
    if (t->generation && specPart(merged) != specPart(old->json))
      m["generation"] = metaOf(old->json).value("generation", 0) + 1;
    // Finalizers cannot be added to an object that is going away.
    if (om.contains("deletionTimestamp") && m.contains("finalizers") &&
        m["finalizers"].is_array()) {
      // Keeps just the finalizers the stored object already had: with [a, b] stored and [b, c]
      // sent, [b] remains.
      Json kept = Json::array();
      for (const auto& f : m["finalizers"])
        if (om.contains("finalizers") && std::find(om["finalizers"].begin(), om["finalizers"].end(),
                                                   f) != om["finalizers"].end())
          kept.push_back(f);
      m["finalizers"] = kept;
      if (kept.empty()) m.erase("finalizers");
    }
  }
  // Checks the merged object rather than the client's, since parts of it come from the stored one.
  if (schema) {
    if (auto errs = schema->validate(merged); !errs.empty())
      return fail(invalidFields(*t, old->name(), errs));
  }
  merged["apiVersion"] = t->apiVersion();
  merged["kind"] = t->kind;
  // A write that changes nothing returns the stored object, so the version stays the same and no
  // watch wakes up.
  if (comparable(merged) == comparable(old->json)) return old;
  // Removing the last finalizer of a terminating object completes its deletion. The event is built
  // from old, so it shows the object as it was before this write.
  if (metaOf(merged).contains("deletionTimestamp") && !hasFinalizers(merged)) {
    return dropLocked(t, old);
  }
  return storeLocked(t, std::move(merged), EventType::Modified);
}

// Versions are compared twice: the client's against the stored one before admission, then the
// stored one against itself afterwards, to catch writes made while the hooks ran.
Result<ObjectPtr> ObjectStore::update(const ResourceType& t, std::string_view ns,
                                      std::string_view name, Json obj, Subresource sub) {
  if (!obj.is_object()) return fail("the object must be a JSON object", ErrorKind::BadRequest);
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = Json::object();
  std::string objName = obj["metadata"].value("name", "");
  if (!objName.empty() && objName != name)
    return fail("the name of the object does not match the name on the URL", ErrorKind::BadRequest);
  std::string objNs = obj["metadata"].value("namespace", "");
  if (t.namespaced() && !objNs.empty() && objNs != ns)
    return fail(
        "the namespace of the provided object does not match the namespace sent on the "
        "request",
        ErrorKind::BadRequest);
  std::string rv = obj["metadata"].value("resourceVersion", "");
  ObjectPtr old;
  {
    std::lock_guard lock(mu_);
    old = findLocked(t, ns, name);
  }
  if (!old) return fail(notFound(t, name));
  // Custom types must name the version they are replacing. Built-in types may leave it out, and
  // then the client's copy is not checked for staleness.
  if (rv.empty() && t.fromCrd)
    return fail(invalid(t, name,
                        "metadata.resourceVersion: Invalid value: 0x0: must be specified for an "
                        "update"));
  if (!rv.empty() && rv != std::to_string(old->resourceVersion))
    return fail(conflictError(t, name));
  normalizeObject(t, obj);
  std::string nsCopy(t.namespaced() ? ns : "");
  AdmissionRequest req{Operation::Update, sub, t, nsCopy, std::string(name), &obj, &old->json};
  if (auto r = admit(req); !r) return fail(r.error());
  std::lock_guard lock(mu_);
  auto cur = findLocked(t, ns, name);
  if (!cur) return fail(notFound(t, name));
  // Not retried as in patch: a full replacement cannot be recomputed from the newer object, so the
  // client has to read it and try again.
  if (cur->resourceVersion != old->resourceVersion) return fail(conflictError(t, name));
  return writeLocked(typeLocked(t), cur, std::move(obj), sub);
}

Result<ObjectPtr> ObjectStore::patch(const ResourceType& t, std::string_view ns,
                                     std::string_view name, PatchType type, std::string_view body,
                                     Subresource sub) {
  // A patch can be applied again to newer content, so a concurrent write leads to another round,
  // at most five in all. The admission hooks run again in each round.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ObjectPtr old;
    {
      std::lock_guard lock(mu_);
      old = findLocked(t, ns, name);
    }
    if (!old) return fail(notFound(t, name));
    Result<Json> next = type == PatchType::Merge       ? applyMergePatch(old->json, body)
                        : type == PatchType::JsonPatch ? applyJsonPatch(old->json, body)
                                                       : applyStrategicMergePatch(old->json, body);
    if (!next) {
      if (next.error().is(ErrorKind::Invalid))
        return fail(invalid(t, name, next.error().message()));
      return fail(next.error());
    }
    if (!next->is_object())
      return fail("the patched object is not an object", ErrorKind::BadRequest);
    if (!next->contains("metadata") || !(*next)["metadata"].is_object())
      (*next)["metadata"] = Json::object();
    // Usually this is the stored version, carried over by the patching, and it matches. It differs
    // when the patch body names a version, which thereby acts as a precondition.
    std::string rv = (*next)["metadata"].value("resourceVersion", "");
    if (!rv.empty() && rv != std::to_string(old->resourceVersion))
      return fail(conflictError(t, name));
    // A patch that removes the name gets past this, because writeLocked puts the stored one back.
    if ((*next)["metadata"].value("name", std::string(name)) != name)
      return fail(invalid(t, name, "metadata.name: Invalid value: the name cannot be changed"));
    normalizeObject(t, *next);
    std::string nsCopy(t.namespaced() ? ns : "");
    AdmissionRequest req{Operation::Update, sub, t, nsCopy, std::string(name), &*next, &old->json};
    if (auto r = admit(req); !r) return fail(r.error());
    std::lock_guard lock(mu_);
    auto cur = findLocked(t, ns, name);
    if (!cur) return fail(notFound(t, name));
    if (cur->resourceVersion != old->resourceVersion) continue;  // changed meanwhile: re-apply
    return writeLocked(typeLocked(t), cur, std::move(*next), sub);
  }
  return fail(conflictError(t, name));
}

// With finalizers the object is only marked and stays until they are gone, when writeLocked or
// mutate drops it. Deleting it a second time returns it unchanged.
Result<ObjectPtr> ObjectStore::removeLocked(const TypePtr& t, const ObjectPtr& old) {
  if (hasFinalizers(old->json)) {
    if (metaOf(old->json).contains("deletionTimestamp")) return old;
    Json next = old->json;
    next["metadata"]["deletionTimestamp"] = timestamp();
    next["metadata"]["deletionGracePeriodSeconds"] = 0;
    if (t->generation)
      next["metadata"]["generation"] = metaOf(old->json).value("generation", 0) + 1;
    return storeLocked(t, std::move(next), EventType::Modified);
  }
  return dropLocked(t, old);
}

// The preconditions are tested after admission against the current object, under the lock that
// also covers the deletion. Without them, a change made while the hooks ran does not stop the
// delete. A uid guards against removing a successor with the same name.
Result<ObjectPtr> ObjectStore::remove(const ResourceType& t, std::string_view ns,
                                      std::string_view name, std::string_view uidPrecondition,
                                      std::string_view rvPrecondition) {
  ObjectPtr old;
  {
    std::lock_guard lock(mu_);
    old = findLocked(t, ns, name);
  }
  if (!old) return fail(notFound(t, name));
  std::string nsCopy(t.namespaced() ? ns : "");
  AdmissionRequest req{Operation::Delete, Subresource::None, t,         nsCopy,
                       std::string(name), nullptr,           &old->json};
  if (auto r = admit(req); !r) return fail(r.error());
  std::lock_guard lock(mu_);
  auto cur = findLocked(t, ns, name);
  if (!cur) return fail(notFound(t, name));
  if (!uidPrecondition.empty() && metaString(cur->json, "uid") != uidPrecondition)
    return fail(fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                            uidPrecondition, metaString(cur->json, "uid")),
                ErrorKind::Conflict);
  if (!rvPrecondition.empty() && std::to_string(cur->resourceVersion) != rvPrecondition)
    return fail(conflictError(t, name));
  return removeLocked(typeLocked(t), cur);
}

// Writes an object as given, status included, with no admission and no version check. A namespaced
// object without a namespace goes to "default".
Result<ObjectPtr> ObjectStore::put(Json obj) {
  if (!obj.is_object()) return fail("the object must be a mapping", ErrorKind::BadRequest);
  auto t = types_->byKind(obj.value("apiVersion", ""), obj.value("kind", ""));
  if (!t)
    return fail(fmt::format("no type for apiVersion {} kind {}",
                            brevik::text::quote(obj.value("apiVersion", "")),
                            brevik::text::quote(obj.value("kind", ""))),
                ErrorKind::NotFound);
  if (!obj.contains("metadata") || !obj["metadata"].is_object())
    return fail("the object has no metadata", ErrorKind::BadRequest);
  obj["apiVersion"] = t->apiVersion();
  if (t->group.empty() && t->kind == "Secret") {
    foldStringData(obj);
    if (!obj.contains("type")) obj["type"] = "Opaque";
  }
  normalizeObject(*t, obj);
  // Taken after the steps that may add top-level keys, which could move the members of obj and
  // invalidate the reference.
  Json& m = obj["metadata"];
  std::string name = m.value("name", "");
  std::string ns = t->namespaced() ? m.value("namespace", "default") : "";
  if (name.empty()) return fail("the object has no metadata.name", ErrorKind::BadRequest);
  BREVIK_CHECK(validateObject(*t, name, obj));
  if (t->namespaced()) {
    m["namespace"] = ns;
  } else {
    m.erase("namespace");
  }
  std::lock_guard lock(mu_);
  if (t->namespaced()) {
    // Seeds may name namespaces they do not define: create them.
    auto nsType = types_->byResource("", "namespaces");
    if (!findLocked(*nsType, "", ns)) {
      Json nsObj = {
          {"apiVersion", "v1"},
          {"kind", "Namespace"},
          {"metadata", {{"name", ns}, {"uid", newUid()}, {"creationTimestamp", timestamp()}}},
          {"status", {{"phase", "Active"}}}};
      storeLocked(nsType, std::move(nsObj), EventType::Added);
    }
  }
  auto old = findLocked(*t, ns, name);
  // An existing object keeps its uid when it is replaced, so owner references to it still match.
  if (!m.contains("uid")) m["uid"] = old ? metaOf(old->json)["uid"] : Json(newUid());
  if (!m.contains("creationTimestamp"))
    m["creationTimestamp"] = old ? metaOf(old->json)["creationTimestamp"] : Json(timestamp());
  // A generation given in the object wins. Otherwise the stored one is kept and raised if the spec
  // differs, for example from 3 to 4; a new object starts at 1.
  if (t->generation && !m.contains("generation")) {
    long g = old ? metaOf(old->json).value("generation", 1L) : 1L;
    if (old && specPart(obj) != specPart(old->json)) ++g;
    m["generation"] = g;
  }
  // There is no comparison with the old content, so putting the same object twice logs a Modified
  // event.
  return storeLocked(t, std::move(obj), old ? EventType::Modified : EventType::Added);
}

Result<ObjectPtr> ObjectStore::mutate(const ResourceType& t, std::string_view ns,
                                      std::string_view name,
                                      const std::function<Result<void>(Json&)>& fn) {
  // Optimistic: `fn` runs without the lock (it may read the store); the write happens only if
  // the object did not change meanwhile, otherwise `fn` runs again on the fresh object.
  for (int attempt = 0; attempt < 50; ++attempt) {
    ObjectPtr old;
    {
      std::lock_guard lock(mu_);
      old = findLocked(t, ns, name);
    }
    if (!old) return fail(notFound(t, name));
    // fn edits a private copy, since the stored object is shared with readers. As fn can run up to
    // 50 times, effects outside this copy must bear repeating.
    Json next = old->json;
    if (auto r = fn(next); !r) return fail(r.error());
    std::lock_guard lock(mu_);
    auto cur = findLocked(t, ns, name);
    if (!cur) return fail(notFound(t, name));
    if (cur->resourceVersion != old->resourceVersion) continue;
    auto tp = typeLocked(t);
    next["apiVersion"] = tp->apiVersion();
    next["kind"] = tp->kind;
    if (!next.contains("metadata") || !next["metadata"].is_object())
      next["metadata"] = Json::object();
    // Name and namespace are put back after fn has run, because storeLocked takes its map keys
    // from them; other changes could otherwise land under a different key.
    next["metadata"]["name"] = old->name();
    if (tp->namespaced()) next["metadata"]["namespace"] = old->ns();
    normalizeObject(*tp, next);
    // A callback that changes nothing causes no event, so an observer that calls mutate on each
    // event does not keep triggering itself.
    if (comparable(next) == comparable(old->json)) return old;
    if (auto r = validateObject(*tp, old->name(), next); !r) {
      std::fprintf(stderr, "supervisor-sim: a controller write was refused: %s\n",
                   r.error().message().c_str());
      return fail(r.error());
    }
    if (tp->generation && specPart(next) != specPart(old->json))
      next["metadata"]["generation"] = metaOf(old->json).value("generation", 0) + 1;
    // As in writeLocked, losing the last finalizer while terminating turns the write into a
    // deletion.
    if (metaOf(next).contains("deletionTimestamp") && !hasFinalizers(next))
      return dropLocked(tp, old);
    return storeLocked(tp, std::move(next), EventType::Modified);
  }
  return fail(conflictError(t, name));
}

Result<ObjectPtr> ObjectStore::setStatus(const ResourceType& t, std::string_view ns,
                                         std::string_view name, Json status) {
  return mutate(t, ns, name, [&](Json& o) {
    // Replaces the whole status instead of merging it. It is copied, not moved, because mutate may
    // run this again after a conflict.
    o["status"] = status;
    return ok();
  });
}

// ---- events ---------------------------------------------------------------------------------

uint64_t ObjectStore::subscribe(Observer fn) {
  // An event logged before this call can still reach the new observer if the dispatcher has not
  // yet copied the observer list for its batch.
  std::lock_guard lock(obsMu_);
  uint64_t id = nextObserver_++;
  observers_[id] = std::move(fn);
  return id;
}

// A batch in progress works on its own copy of the observers, so fn may still be called after this
// returns; what it uses must live that long.
void ObjectStore::unsubscribe(uint64_t id) {
  std::lock_guard lock(obsMu_);
  observers_.erase(id);
}

void ObjectStore::dispatchLoop() {
  uint64_t next = 0;
  {
    std::lock_guard lock(mu_);
    // Delivery starts at the version current when the thread gets here; earlier events are not
    // replayed.
    next = rv_;
  }
  for (;;) {
    std::vector<Event> batch;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || rv_ > next; });
      if (stopping_) return;
      // Finds the first event newer than next: after version 7 the batch begins at 8. One thread
      // delivers all batches, so each observer sees events in version order.
      auto it = std::upper_bound(log_.begin(), log_.end(), next,
                                 [](uint64_t v, const Event& e) { return v < e.resourceVersion; });
      batch.assign(it, log_.end());
      next = rv_;
    }
    std::map<uint64_t, Observer> obs;
    {
      std::lock_guard lock(obsMu_);
      // Copied so that observers run with no lock held and can call the store or subscribe and
      // unsubscribe.
      obs = observers_;
    }
    for (const auto& e : batch)
      for (auto& [id, fn] : obs) fn(e);
    {
      std::lock_guard lock(obsMu_);
      delivered_ = next;
    }
    obsCv_.notify_all();
  }
}

// Waits for the events that exist at the time of the call; later writes do not extend the wait. An
// observer must not call this: it runs on the thread that advances delivered_ and would wait for
// itself.
void ObjectStore::waitDelivered() const {
  uint64_t target;
  {
    std::lock_guard lock(mu_);
    target = rv_;
  }
  std::unique_lock lock(obsMu_);
  obsCv_.wait(lock, [&] { return delivered_ >= target || stopping_; });
}

Result<std::vector<Event>> ObjectStore::eventsSince(const ResourceType& t, uint64_t since,
                                                    std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  // A watch starting exactly at the floor is still complete, because the floor event is one it has
  // already seen.
  if (since < logFloor_)
    return fail(fmt::format("too old resource version: {} ({})", since, logFloor_),
                ErrorKind::Unavailable);
  // Filters by group and resource alone, so events from all namespaces and versions of the type
  // are returned.
  auto collect = [&] {
    std::vector<Event> out;
    auto it = std::upper_bound(log_.begin(), log_.end(), since,
                               [](uint64_t v, const Event& e) { return v < e.resourceVersion; });
    for (; it != log_.end(); ++it)
      if (it->rtype->group == t.group && it->rtype->resource == t.resource) out.push_back(*it);
    return out;
  };
  auto out = collect();
  if (!out.empty() || wait.count() <= 0) return out;
  uint64_t seen = rv_;
  // Fixed once before the loop, so that wake-ups caused by other types do not prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.empty() && !stopping_) {
    // Any write wakes this, including one to another type; then collect finds nothing, seen moves
    // up and the wait goes on. Reaching the deadline gives an empty list, not an error.
    if (!changed_.wait_until(lock, deadline, [&] { return rv_ != seen || stopping_; })) break;
    seen = rv_;
    out = collect();
  }
  return out;
}

void ObjectStore::wakeAll() {
  changed_.notify_all();
}

}  // namespace sim
