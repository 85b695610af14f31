/*
 * Gives the program its own definitions of the libssh functions it calls, each forwarding through
 * a pointer found in the library opened at run time. One macro table drives three expansions: the
 * struct of pointers, the lookup by name and the forwarding functions, so a new libssh call needs
 * one new row. loadLibssh() runs the lookup once and keeps its outcome; on success the filled
 * struct is copied to a global that the forwarders read. Until then those pointers are null, so
 * loadLibssh() must succeed before any forwarder is called.
 */
#include "bundle/node/ssh/ssh_loader.hpp"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <mutex>
#include <optional>

#include "util/dynlib.hpp"

namespace brevik::bundle {
namespace {

// The soname of the library the build was compiled against.
constexpr const char* kLibrary = "libssh.so.4";

// Every libssh function the transport calls: result type, name, parameters, arguments.
#define BREVIK_LIBSSH_FUNCTIONS(X)                                                              \
  X(int, ssh_init, (void), ())                                                                  \
  X(ssh_session, ssh_new, (void), ())                                                           \
  X(void, ssh_free, (ssh_session s), (s))                                                       \
  X(int, ssh_options_set, (ssh_session s, enum ssh_options_e t, const void* v), (s, t, v))      \
  X(int, ssh_connect, (ssh_session s), (s))                                                     \
  X(void, ssh_disconnect, (ssh_session s), (s))                                                 \
  X(const char*, ssh_get_error, (void* e), (e))                                                 \
  X(int, ssh_get_error_code, (void* e), (e))                                                    \
  X(enum ssh_known_hosts_e, ssh_session_is_known_server, (ssh_session s), (s))                  \
  X(int, ssh_session_update_known_hosts, (ssh_session s), (s))                                  \
  X(int, ssh_get_server_publickey, (ssh_session s, ssh_key * k), (s, k))                        \
  X(int, ssh_get_publickey_hash,                                                                \
    (const ssh_key k, enum ssh_publickey_hash_type t, unsigned char** h, size_t* n),            \
    (k, t, h, n))                                                                               \
  X(char*, ssh_get_fingerprint_hash,                                                            \
    (enum ssh_publickey_hash_type t, unsigned char* h, size_t n), (t, h, n))                    \
  X(void, ssh_clean_pubkey_hash, (unsigned char** h), (h))                                      \
  X(void, ssh_key_free, (ssh_key k), (k))                                                       \
  X(int, ssh_pki_import_pubkey_base64, (const char* b, enum ssh_keytypes_e t, ssh_key* k),      \
    (b, t, k))                                                                                  \
  X(enum ssh_keytypes_e, ssh_key_type_from_name, (const char* n), (n))                                                       \
  X(void, ssh_string_free_char, (char* c), (c))                                                 \
  X(int, ssh_userauth_password, (ssh_session s, const char* u, const char* p), (s, u, p))       \
  X(int, ssh_userauth_publickey, (ssh_session s, const char* u, const ssh_key k), (s, u, k))    \
  X(int, ssh_pki_import_privkey_base64,                                                         \
    (const char* b, const char* p, ssh_auth_callback c, void* d, ssh_key* k), (b, p, c, d, k))  \
  X(ssh_channel, ssh_channel_new, (ssh_session s), (s))                                         \
  X(int, ssh_channel_open_session, (ssh_channel c), (c))                                        \
  X(int, ssh_channel_request_exec, (ssh_channel c, const char* cmd), (c, cmd))                  \
  X(int, ssh_channel_read_timeout, (ssh_channel c, void* d, uint32_t n, int e, int t),          \
    (c, d, n, e, t))                                                                            \
  X(int, ssh_channel_poll_timeout, (ssh_channel c, int t, int e), (c, t, e))                    \
  X(int, ssh_channel_write, (ssh_channel c, const void* d, uint32_t n), (c, d, n))              \
  X(int, ssh_channel_send_eof, (ssh_channel c), (c))                                            \
  X(int, ssh_channel_is_eof, (ssh_channel c), (c))                                              \
  X(int, ssh_channel_get_exit_status, (ssh_channel c), (c))                                     \
  X(int, ssh_channel_close, (ssh_channel c), (c))                                               \
  X(void, ssh_channel_free, (ssh_channel c), (c))

struct LibsshApi {
// Turns a row into a null function pointer: the ssh_free row becomes "void (*ssh_free)(ssh_session
// s) = nullptr;".
#define BREVIK_DECLARE(ret, name, params, args) ret(*name) params = nullptr;
  BREVIK_LIBSSH_FUNCTIONS(BREVIK_DECLARE)
#undef BREVIK_DECLARE
};

// Written once by load() and read by the forwarders without a lock. The call_once in loadLibssh()
// orders that write before the reads of each thread that went through it.
LibsshApi gApi;
std::once_flag gOnce;
// Stays empty when loading succeeded; otherwise holds the failure that every loadLibssh() call
// reports.
std::optional<Error> gLoadError;

void load() {
  auto opened = DynamicLibrary::open(kLibrary);
  if (!opened) {
    gLoadError = opened.error();
    return;
  }
  const DynamicLibrary& lib = *opened;
  // Filled locally and published at the end, so a failed lookup or ssh_init leaves gApi entirely
  // null and not half bound.
  LibsshApi api;
  bool ok = true;
// The member name doubles as the symbol name. After the first failed lookup "ok &&" skips the
// remaining ones.
#define BREVIK_BIND(ret, name, params, args) ok = ok && lib.bind(api.name, #name);
  BREVIK_LIBSSH_FUNCTIONS(BREVIK_BIND)
#undef BREVIK_BIND
  if (!ok) {
    gLoadError = Error(fmt::format("{} lacks a function the SSH transport needs", kLibrary),
                       ErrorKind::Internal);
    return;
  }
  // Called through the local struct: plain ssh_init() would go through gApi, whose pointers are
  // still null here.
  if (api.ssh_init() != SSH_OK) {
    gLoadError = Error("ssh_init failed", ErrorKind::Internal);
    return;
  }
  gApi = api;
}

}  // namespace

Result<void> loadLibssh() {
  // load() returns normally on failure too, so the flag counts as done and a failed load is not
  // tried again. Threads arriving during the load wait for it to finish.
  std::call_once(gOnce, load);
  if (gLoadError) return fail(*gLoadError);
  return {};
}

}  // namespace brevik::bundle

// The entry points, forwarding into the opened library. Callers reach them only after
// loadLibssh() succeeded.
extern "C" {
#define BREVIK_FORWARD(ret, name, params, args) \
  ret name params { return brevik::bundle::gApi.name args; }
BREVIK_LIBSSH_FUNCTIONS(BREVIK_FORWARD)
#undef BREVIK_FORWARD
}
