/*
 * Provides libcurl's C entry points under their own names and forwards each call through a table
 * of function pointers filled at run time. The first call to reach the table, through an entry
 * point or loadCurl, opens the library, binds the functions and runs the global initialisation.
 * The table is published only when all of that has succeeded, so it is either complete or all
 * null. After a failed load the entry points return a fixed failure value or do nothing, and
 * loadCurl gives the reason.
 */
#include "kube/curl_loader.hpp"

// This file defines the entry points itself; the type-checking macros would rename them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdarg>
#include <mutex>
#include <optional>

#include "util/dynlib.hpp"

namespace brevik::kube {
namespace {

// The soname of the library the build was compiled against.
constexpr const char* kLibrary = "libcurl.so.4";

// Forwarding one more function takes three edits: a field here with the signature from curl.h, a
// bind line in load and a wrapper in the extern "C" block. The null defaults are what the wrappers
// test to detect a failed load.
struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLcode (*easy_pause)(CURL*, int) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
};

// Written only by load, which gOnce lets finish once, and read-only afterwards, so the wrappers
// need no lock.
CurlApi gApi;
std::once_flag gOnce;
std::optional<Error> gLoadError;

// Fills a local table and copies it to gApi as the last step. Each early return therefore leaves
// gApi all null and gLoadError set, and the load is not tried again.
void load() {
  auto opened = DynamicLibrary::open(kLibrary);
  if (!opened) {
    gLoadError = opened.error();
    return;
  }
  const DynamicLibrary& lib = *opened;
  CurlApi api;
  // The chain stops at the first name that cannot be bound. One missing function fails the whole
  // load, even if the caller would not have used it.
  bool ok =
      lib.bind(api.global_init, "curl_global_init") && lib.bind(api.easy_init, "curl_easy_init") &&
      lib.bind(api.easy_cleanup, "curl_easy_cleanup") &&
      lib.bind(api.easy_setopt, "curl_easy_setopt") &&
      lib.bind(api.easy_getinfo, "curl_easy_getinfo") &&
      lib.bind(api.easy_perform, "curl_easy_perform") &&
      lib.bind(api.easy_strerror, "curl_easy_strerror") &&
      lib.bind(api.easy_pause, "curl_easy_pause") && lib.bind(api.share_init, "curl_share_init") &&
      lib.bind(api.share_setopt, "curl_share_setopt") &&
      lib.bind(api.share_cleanup, "curl_share_cleanup") &&
      lib.bind(api.slist_append, "curl_slist_append") &&
      lib.bind(api.slist_free_all, "curl_slist_free_all") &&
      lib.bind(api.multi_init, "curl_multi_init") &&
      lib.bind(api.multi_add_handle, "curl_multi_add_handle") &&
      lib.bind(api.multi_remove_handle, "curl_multi_remove_handle") &&
      lib.bind(api.multi_perform, "curl_multi_perform") &&
      lib.bind(api.multi_poll, "curl_multi_poll") &&
      lib.bind(api.multi_info_read, "curl_multi_info_read") &&
      lib.bind(api.multi_cleanup, "curl_multi_cleanup");
  if (!ok) {
    gLoadError = Error(fmt::format("{} lacks a function the transport needs", kLibrary),
                       ErrorKind::Internal);
    return;
  }
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // The text comes from the local table because the curl_easy_strerror defined below goes
    // through api(), which would enter call_once again from inside load.
    gLoadError = Error(fmt::format("curl_global_init failed: {}", api.easy_strerror(rc)),
                       ErrorKind::Internal);
    return;
  }
  gApi = api;
}

// The loaded table; a failed load leaves null pointers, which the functions below turn into
// failures instead of calls.
const CurlApi& api() {
  // Threads that arrive during the load wait here until it has finished and then see what it
  // wrote.
  std::call_once(gOnce, load);
  return gApi;
}

}  // namespace

Result<void> loadCurl() {
  // Called for its side effect: gLoadError says nothing until the load has run.
  api();
  if (gLoadError) return fail(*gLoadError);
  return {};
}

}  // namespace brevik::kube

using brevik::kube::api;

// The libcurl entry points the transport uses. The variadic setters take exactly one argument
// whose type the option number tells, as libcurl itself reads it.
extern "C" {

// The flags are ignored, since load initialises with CURL_GLOBAL_DEFAULT. Repeated calls only
// report the first outcome.
CURLcode curl_global_init(long) {
  return brevik::kube::loadCurl() ? CURLE_OK : CURLE_FAILED_INIT;
}

// Null is libcurl's own failure answer too, so a caller's null check also covers a failed load.
CURL* curl_easy_init() {
  return api().easy_init ? api().easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  if (api().easy_cleanup) api().easy_cleanup(h);
}

// Variadic arguments cannot be passed on as they are, so the value is read with its real type and
// handed over again. A wrong type here would be undefined behaviour.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!api().easy_setopt) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // libcurl numbers its options in blocks of 10000 by argument type. CURLOPT_TIMEOUT_MS (155) is
  // read as a long, CURLOPT_URL (10002) and CURLOPT_WRITEFUNCTION (20011) as pointers, and
  // CURLOPT_INFILESIZE_LARGE (30115) as a curl_off_t. The tests must stay in ascending order.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {  // object and function pointers
    rc = api().easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!api().easy_getinfo) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Each info value is written through a pointer the caller passes, so one pointer type serves
  // them all.
  CURLcode rc = api().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  return api().easy_perform ? api().easy_perform(h) : CURLE_FAILED_INIT;
}

// Gives a text even after a failed load, so transportError can still describe the
// CURLE_FAILED_INIT that other wrappers return.
const char* curl_easy_strerror(CURLcode code) {
  return api().easy_strerror ? api().easy_strerror(code) : "libcurl is not loaded";
}

CURLSH* curl_share_init() {
  return api().share_init ? api().share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  if (!api().share_setopt) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  // These two options take a curl_lock_data enum value, passed as an int; the others take a
  // callback or a user pointer.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = api().share_setopt(sh, option, va_arg(ap, int));
  } else {
    rc = api().share_setopt(sh, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* sh) {
  return api().share_cleanup ? api().share_cleanup(sh) : CURLSHE_NOT_BUILT_IN;
}

// On null the list passed in is unchanged and still belongs to the caller.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().slist_append ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (api().slist_free_all) api().slist_free_all(list);
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  return api().easy_pause ? api().easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init() {
  return api().multi_init ? api().multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return api().multi_add_handle ? api().multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return api().multi_remove_handle ? api().multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

// After a failed load *running is not written, so check the return code before reading it.
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return api().multi_perform ? api().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* extra, unsigned int n, int timeoutMs, int* ret) {
  return api().multi_poll ? api().multi_poll(m, extra, n, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

// Null is also libcurl's answer for an empty queue, so a failed load looks like having no
// messages.
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return api().multi_info_read ? api().multi_info_read(m, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  return api().multi_cleanup ? api().multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
