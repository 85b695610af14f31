// Errors as values.
//
// Every fallible function returns `Result<T>` (expected<T, Error>). An `Error` carries its own
// text, an optional kind, an optional sentinel identity and the error it wraps, so that the chain
// can be printed as "context: cause" and still be asked "is this a not-found?" after any number of
// layers. Several independent failures can be joined into one aggregate.
//
//   Result<Config> load(const std::string& path) {
//     auto text = readFile(path);
//     if (!text) return fail(text.error().wrap("failed to read config"));
//     ...
//   }
//   if (r.error().is(ErrorKind::NotFound)) ...
//
// `brevik::expected` and `brevik::unexpected` are std::expected and std::unexpected where the
// standard library has them (g++ 12), else the small implementation of util/expected.hpp (clang 14
// with the same library, used by the fuzzing build). Code spells them without "std::".
#pragma once

#include <version>
#if __has_include(<expected>)
#include <expected>
#endif
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef __cpp_lib_expected
#include "util/expected.hpp"
#endif

namespace brevik {

#ifdef __cpp_lib_expected
using std::bad_expected_access;
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
#else
using detail::bad_expected_access;
using detail::expected;
using detail::unexpect;
using detail::unexpect_t;
using detail::unexpected;
#endif

// What went wrong, independent of the words used to say it. The first kind found walking the
// chain outwards-in is the kind of the whole error.
enum class ErrorKind {
  None,
  NotFound,
  AlreadyExists,
  Conflict,
  Denied,        // refused by an admission webhook or a policy
  Unauthorized,  // 401: no or bad credentials
  Forbidden,     // 403
  Invalid,       // 422 or bad input
  BadRequest,    // 400
  Timeout,
  Unavailable,   // connection refused, 5xx, TLS failure
  Aborted,       // the user said no
  Canceled,      // interrupted
  Io,
  Internal,
};

std::string_view errorKindName(ErrorKind kind);

// A named error identity that can be recognised anywhere in a chain, like a package-level error
// variable. Compared by address: define each one once, as a namespace-scope constant.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // A leaf error with the given text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::None);
  // A leaf error that is the sentinel itself.
  static Error of(const Sentinel& sentinel, ErrorKind kind = ErrorKind::None);
  // An error whose whole text is `text` (already containing whatever it says of the cause), with
  // `cause` still reachable for is().
  static Error withCause(std::string text, Error cause);
  // Several independent failures as one; the text is the members' texts joined by `separator`.
  // Joining a single error returns it unchanged.
  static Error join(std::vector<Error> errors, std::string_view separator = "\n");

  // "context: <this>", keeping this error as the cause.
  [[nodiscard]] Error wrap(std::string_view context) const&;
  [[nodiscard]] Error wrap(std::string_view context) &&;
  // The same error with the given kind at its outermost layer.
  [[nodiscard]] Error withKind(ErrorKind kind) &&;

  // The full text, as printed after "Error: ".
  [[nodiscard]] std::string message() const;
  // The outermost kind that is not None, searching causes and joined members; None when absent.
  [[nodiscard]] ErrorKind kind() const;
  [[nodiscard]] bool is(ErrorKind kind) const;
  [[nodiscard]] bool is(const Sentinel& sentinel) const;
  // The wrapped error, or nullptr for a leaf.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  [[nodiscard]] const std::vector<Error>& members() const { return members_; }
  // The innermost error of the chain (itself for a leaf).
  [[nodiscard]] const Error& root() const;

 private:
  enum class Shape { Leaf, Prefix, Whole, Joined };
  Error() = default;

  Shape shape_ = Shape::Leaf;
  std::string text_;  // Leaf/Whole: whole text; Prefix: the context; Joined: the separator
  ErrorKind kind_ = ErrorKind::None;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> members_;
};

template <class T = void>
using Result = expected<T, Error>;

// Shorthands for returning a failure.
inline unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::None) {
  return unexpected<Error>(Error(std::move(text), kind));
}
inline unexpected<Error> fail(Error error) {
  return unexpected<Error>(std::move(error));
}

}  // namespace brevik

// Propagation helpers (GNU statement expressions; g++ and clang both take them).
//   auto cfg = BREVIK_TRY(load(path));                   // returns the error unchanged
//   auto cfg = BREVIK_TRY_WRAP(load(path), "loading");   // returns "loading: <error>"
//   BREVIK_CHECK(save(cfg));                             // for Result<void>
#define BREVIK_TRY(expr)                                                                        \
  ({                                                                                            \
    auto _brevik_r = (expr);                                                                    \
    if (!_brevik_r) return ::brevik::unexpected<::brevik::Error>(std::move(_brevik_r).error()); \
    std::move(_brevik_r).value();                                                               \
  })
#define BREVIK_TRY_WRAP(expr, context)                                                          \
  ({                                                                                            \
    auto _brevik_r = (expr);                                                                    \
    if (!_brevik_r)                                                                             \
      return ::brevik::unexpected<::brevik::Error>(std::move(_brevik_r).error().wrap(context)); \
    std::move(_brevik_r).value();                                                               \
  })
#define BREVIK_CHECK(expr)                                                                      \
  do {                                                                                          \
    auto _brevik_r = (expr);                                                                    \
    if (!_brevik_r) return ::brevik::unexpected<::brevik::Error>(std::move(_brevik_r).error()); \
  } while (0)
#define BREVIK_CHECK_WRAP(expr, context)                                                        \
  do {                                                                                          \
    auto _brevik_r = (expr);                                                                    \
    if (!_brevik_r)                                                                             \
      return ::brevik::unexpected<::brevik::Error>(std::move(_brevik_r).error().wrap(context)); \
  } while (0)
