// The object store of one simulated API server.
//
// Objects are kept per resource type, namespace and name, each as an immutable snapshot holding
// the JSON value and its serialised text (serialised once per change, so that list bodies are
// built by concatenation). Every write bumps the store's resource version and appends an event
// to one event log that feeds both the HTTP watch streams and in-process observers.
//
// The API-facing writes (create, update, patch, remove) behave like a Kubernetes API server:
// uid/creationTimestamp/resourceVersion/generation are assigned, stale resourceVersions give
// Conflict, status is only written through the status subresource, objects with finalizers get a
// deletionTimestamp instead of going away, and admission hooks may deny the request. The
// controller-facing writes (put, mutate) skip admission and the status split.
//
//   ObjectStore& s = api->store();
//   auto t = s.types().byKind("cluster.x-k8s.io/v1beta2", "Cluster");
//   auto c = s.get(*t, "ns1", "c1");                      // Result<ObjectPtr>
//   s.mutate(*t, "ns1", "c1", [](Json& o) { o["status"]["phase"] = "Provisioned"; return ok(); });
//   auto sub = s.subscribe([](const Event& e) { ... });   // runs on the store's dispatcher thread
//
// Errors are brevik::Error values whose kind maps to the HTTP status of the Status object
// (NotFound 404, AlreadyExists/Conflict 409, Invalid 422, BadRequest 400, Denied/Forbidden 403,
// Gone 410 is reported as Unavailable with the text "too old resource version").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "selector.hpp"
#include "types.hpp"
#include "util/error.hpp"

namespace sim {

using brevik::Error;
using brevik::ErrorKind;
using brevik::Result;

inline Result<void> ok() {
  return {};
}

// One stored version of an object. Never changes after it is made.
struct StoredObject {
  Json json;         // the object as stored (storage apiVersion)
  std::string text;  // json.dump() of it
  uint64_t resourceVersion = 0;
  const std::string& ns() const;
  const std::string& name() const;
};
using ObjectPtr = std::shared_ptr<const StoredObject>;

enum class Subresource { None, Status };
enum class PatchType { Merge, JsonPatch, StrategicMerge };
enum class EventType { Added, Modified, Deleted };
std::string_view eventTypeName(EventType t);  // "ADDED", "MODIFIED", "DELETED"

struct Event {
  EventType type;
  TypePtr rtype;
  ObjectPtr object;  // for Deleted: the last state, with the deletion's resourceVersion
  uint64_t resourceVersion = 0;
};

enum class Operation { Create, Update, Delete };

// What an admission hook sees. `object` is the incoming object (mutable: hooks may default
// fields), null for Delete; `old` is the stored object, null for Create.
struct AdmissionRequest {
  Operation operation;
  Subresource subresource;
  const ResourceType& type;
  std::string ns;
  std::string name;
  Json* object;
  const Json* old;
};
// Returns an error to deny; use admissionDenied() for a webhook-style denial.
using AdmissionHook = std::function<Result<void>(AdmissionRequest&)>;

// `admission webhook "<webhook>" denied the request: <message>` (kind Denied, served as 403).
Error admissionDenied(std::string_view webhook, std::string_view message);

// Message texts as the API server words them.
Error notFound(const ResourceType& t, std::string_view name);
Error alreadyExists(const ResourceType& t, std::string_view name);
Error invalid(const ResourceType& t, std::string_view name, std::string_view causes);
// The same for schema violations: the message joins them, and each one stays reachable as a
// member of the error's cause (statusResponse turns them into the Status causes).
Error invalidFields(const ResourceType& t, std::string_view name,
                    const std::vector<FieldError>& errs);

// What the API server does to a custom object before admission: fields the schema of the
// object's version does not know are dropped, disallowed nulls dropped and defaults filled in.
void normalizeObject(const ResourceType& t, Json& obj);
// The schema check after admission (Invalid, with one cause per violation).
Result<void> validateObject(const ResourceType& t, std::string_view name, const Json& obj);

struct ListResult {
  std::vector<ObjectPtr> items;  // ordered by namespace, then name
  uint64_t resourceVersion = 0;
  // Matching objects after the page (ListPage::limit), not returned: counted one by one under
  // selectors, otherwise the objects in scope less those before and in the page (an estimate
  // when the list changed between pages, as Kubernetes' remainingItemCount is).
  int64_t remaining = 0;
};

// One page of a list: the objects after (namespace, name) when `after` is set, at most `limit`
// of them (0: all); `before` objects were given in earlier pages. Without selectors a page is
// read from the store by key, as a real API server reads it, so it costs what it holds, not what
// the whole list holds.
struct ListPage {
  std::optional<std::pair<std::string, std::string>> after;
  size_t limit = 0;
  int64_t before = 0;
};

class ObjectStore {
 public:
  ObjectStore();
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // The clock for creationTimestamp and deletionTimestamp (the system clock by default; the
  // simulator hands in its scheduler's simulated wall clock).
  void setClock(std::function<std::chrono::system_clock::time_point()> now);

  TypeRegistry& types() { return *types_; }
  const TypeRegistry& types() const { return *types_; }
  // Current resource version (of the last write).
  uint64_t resourceVersion() const;

  // ---- reads -------------------------------------------------------------------------------
  [[nodiscard]] Result<ObjectPtr> get(const ResourceType& t, std::string_view ns,
                                      std::string_view name) const;
  // ns "" lists every namespace (or a cluster-scoped type).
  ListResult list(const ResourceType& t, std::string_view ns, const LabelSelector& labels = {},
                  const FieldSelector& fields = {}, const ListPage& page = {}) const;
  bool namespaceExists(std::string_view ns) const;

  // ---- API writes (admission, status split, optimistic concurrency) -------------------------
  // ns is the request's namespace ("" for cluster-scoped); the object's metadata.namespace must
  // be empty or equal to it. generateName is honoured when metadata.name is empty.
  [[nodiscard]] Result<ObjectPtr> create(const ResourceType& t, std::string_view ns, Json obj);
  // Replaces the object (main resource) or its status. A non-empty metadata.resourceVersion
  // must match the stored one (Conflict otherwise).
  [[nodiscard]] Result<ObjectPtr> update(const ResourceType& t, std::string_view ns,
                                         std::string_view name, Json obj,
                                         Subresource sub = Subresource::None);
  [[nodiscard]] Result<ObjectPtr> patch(const ResourceType& t, std::string_view ns,
                                        std::string_view name, PatchType type,
                                        std::string_view body, Subresource sub = Subresource::None);
  // Deletes the object, or marks it with a deletionTimestamp while finalizers remain (the
  // returned object is then the marked one). Deleting a Namespace deletes its content.
  // `uidPrecondition` / `rvPrecondition`, when not empty, must match (Conflict otherwise).
  [[nodiscard]] Result<ObjectPtr> remove(const ResourceType& t, std::string_view ns,
                                         std::string_view name,
                                         std::string_view uidPrecondition = {},
                                         std::string_view rvPrecondition = {});

  // ---- controller writes (no admission; status and spec both written) ----------------------
  // Creates or replaces an object as given (status included). Missing uid, creationTimestamp
  // and generation are filled in; the type comes from apiVersion/kind. Used for seeds.
  [[nodiscard]] Result<ObjectPtr> put(Json obj);
  // Read-modify-write: `fn` edits a copy of the stored object (it runs without the store lock
  // and may read the store; if the object changes meanwhile, `fn` runs again on the fresh copy).
  // When `fn` returns an error nothing is written; when the copy equals the stored object nothing
  // is written and the stored object is returned. Generation bumps on spec changes; when the
  // edit empties the finalizers of an object being deleted, the object goes away.
  [[nodiscard]] Result<ObjectPtr> mutate(const ResourceType& t, std::string_view ns,
                                         std::string_view name,
                                         const std::function<Result<void>(Json&)>& fn);
  // Sets .status of the object to `status` (a mutate shortcut).
  [[nodiscard]] Result<ObjectPtr> setStatus(const ResourceType& t, std::string_view ns,
                                            std::string_view name, Json status);

  // ---- admission ---------------------------------------------------------------------------
  // Hooks run in name order on API creates, updates and deletes; the first error wins.
  void setAdmission(const std::string& name, AdmissionHook hook);
  void removeAdmission(const std::string& name);

  // ---- events ------------------------------------------------------------------------------
  using Observer = std::function<void(const Event&)>;
  // Observers run on the store's dispatcher thread, one event at a time, in resourceVersion
  // order. They may write to the store (the resulting events are delivered afterwards).
  uint64_t subscribe(Observer fn);
  void unsubscribe(uint64_t id);
  // Blocks until every event written so far has been delivered to the observers.
  void waitDelivered() const;

  // Events of type `t` with resourceVersion > since, waiting up to `wait` for the first one.
  // Returns Unavailable "too old resource version: ..." when `since` precedes the kept log.
  [[nodiscard]] Result<std::vector<Event>> eventsSince(const ResourceType& t, uint64_t since,
                                                       std::chrono::milliseconds wait) const;
  // Wakes every waiter of eventsSince (used at shutdown).
  void wakeAll();

 private:
  struct Bucket;  // objects of one type: ns -> name -> object
  Bucket& bucket(const ResourceType& t);
  const Bucket* findBucket(const ResourceType& t) const;
  ObjectPtr findLocked(const ResourceType& t, std::string_view ns, std::string_view name) const;
  ObjectPtr storeLocked(const TypePtr& t, Json obj, EventType type);
  ObjectPtr dropLocked(const TypePtr& t, const ObjectPtr& obj);
  Result<void> admit(AdmissionRequest& req) const;
  Result<ObjectPtr> writeLocked(const TypePtr& t, const ObjectPtr& old, Json next, Subresource sub);
  Result<ObjectPtr> removeLocked(const TypePtr& t, const ObjectPtr& old);
  void onCrdChanged(const Json& crd, bool deleted);
  TypePtr typeLocked(const ResourceType& t) const;
  void dispatchLoop();
  std::string timestamp() const;
  void collectGarbageLocked(const ObjectPtr& gone, int depth);

  std::shared_ptr<TypeRegistry> types_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Bucket>> buckets_;  // key: resource.group
  uint64_t rv_ = 1;
  std::deque<Event> log_;
  uint64_t logFloor_ = 1;  // events with rv <= logFloor_ are no longer kept

  mutable std::mutex hooksMu_;
  std::map<std::string, AdmissionHook> hooks_;

  mutable std::mutex obsMu_;
  mutable std::condition_variable obsCv_;
  std::map<uint64_t, Observer> observers_;
  uint64_t nextObserver_ = 1;
  uint64_t delivered_ = 0;
  bool stopping_ = false;
  std::thread dispatcher_;
};

// A time as the API server writes timestamps: "2006-01-02T15:04:05Z".
std::string formatTimestamp(std::chrono::system_clock::time_point t);
// Parses that form back (false on other input).
bool parseTimestamp(std::string_view text, std::chrono::system_clock::time_point& out);
// A random RFC 4122 version 4 UUID.
std::string newUid();

}  // namespace sim
