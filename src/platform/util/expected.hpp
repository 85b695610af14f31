// A small expected<T, E> / unexpected<E> of our own, for compilers whose standard library does not
// offer std::expected (clang 14 with libstdc++ 12 lacks the concepts support that header is gated
// on; the fuzzing build uses that compiler). util/error.hpp picks it only then; with g++ the
// brevik names are std's.
//
// It offers what libstdc++ 12's std::expected offers (so code that builds with g++ builds with
// this): construction from a value, from unexpected<G>, from another expected, in place
// (in_place, unexpect), copy and move; has_value / operator bool, *, ->, value() (throwing
// bad_expected_access), error(), value_or, emplace, swap; == against expected, a value and
// unexpected. The monadic members (and_then, transform, ...) came after that library and are
// left out. Special members are never trivial (std's conditionally trivial ones need the compiler
// support that is missing), which changes nothing but speed.
//
//   detail::expected<int, Error> r = detail::unexpected(Error("bad"));
//   if (!r) print(r.error().message());
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brevik::detail {

// Wraps an error so that overload resolution can tell it from a value even when T and E are the
// same type: expected takes it through its own constructors and assignments, which fill the error
// side.
template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  // The constraint keeps this greedy template off two calls: copying an unexpected goes to the
  // copy constructor, and unexpected(std::in_place) goes to the constructor below, which builds E
  // from no arguments.
  template <class Err = E>
  requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> &&
           !std::is_same_v<std::remove_cvref_t<Err>, std::in_place_t> &&
           std::is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : error_(std::forward<Err>(e)) {}
  template <class... Args>
  requires std::is_constructible_v<E, Args...>
  constexpr explicit unexpected(std::in_place_t, Args&&... args)
      : error_(std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }
  constexpr E&& error() && noexcept { return std::move(error_); }

  // y goes through error() because unexpected<E2> is a different class when E2 is not E, and its
  // error_ is private there.
  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E error_;
};

// Taking E by value makes the deduced type decay: unexpected("bad") is an unexpected<const char*>,
// not one of a char array.
template <class E>
unexpected(E) -> unexpected<E>;

// Only declared here, so that the void specialization can be completed first and then serve as the
// base of the general template.
template <class E>
class bad_expected_access;

// The common base of the exceptions for every E, so one catch of bad_expected_access<void> handles
// them without knowing the error type.
template <>
class bad_expected_access<void> : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to expected without value"; }
};

// Owns its copy of the error, so the error outlives the expected that value() was called on.
template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

struct unexpect_t {
  // Explicit, so a bare {} does not convert to the tag and select an error constructor by
  // accident.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Declared ahead of its definition because the traits below specialize on it and the class's own
// constraints use those traits.
template <class T, class E>
class expected;

namespace expected_impl {
// These traits match the exact type only: a const or reference type gives false, so callers that
// deduce a forwarding reference strip it with remove_cvref_t first.
template <class T>
inline constexpr bool isUnexpected = false;
template <class E>
inline constexpr bool isUnexpected<unexpected<E>> = true;
template <class T>
inline constexpr bool isExpected = false;
template <class T, class E>
inline constexpr bool isExpected<expected<T, E>> = true;
}  // namespace expected_impl

// The active index of v_ is the only record of success or failure. Every access names the
// alternative by index, not by type, so expected<std::string, std::string> works although both
// alternatives have one type.
template <class T, class E>
class expected {
  static constexpr size_t kValue = 0;
  static constexpr size_t kError = 1;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  // Starts as a success with a value-initialized T: expected<int, E>() holds 0. A T without a
  // default constructor just removes this overload.
  template <class U = T>
  requires std::is_default_constructible_v<U>
  constexpr expected() : v_(std::in_place_index<kValue>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;

  // Builds T in place from v. The excluded types have constructors of their own, which this
  // template would otherwise compete with. It is implicit exactly when U converts to T, so a
  // function returning expected<std::string, E> can return "x" directly, while an explicit-only
  // conversion must be spelled out.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           !std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> &&
           !expected_impl::isUnexpected<std::remove_cvref_t<U>> &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>)
      expected(U&& v)
      : v_(std::in_place_index<kValue>, std::forward<U>(v)) {}

  // Converts whichever side other holds, so both T from U and E from G must be possible, and one
  // explicit-only conversion makes the whole constructor explicit. If T can be built from the
  // other expected as a whole, this overload drops out and the value constructor above takes the
  // argument. The side is known only at run time, hence the choice between two complete Storage
  // objects.
  template <class U, class G>
  requires(!std::is_same_v<expected<U, G>, expected> && std::is_constructible_v<T, const U&> &&
           std::is_constructible_v<E, const G&> &&
           !std::is_constructible_v<
               T, const expected<U, G>&>) constexpr explicit(!std::is_convertible_v<const U&, T> ||
                                                             !std::is_convertible_v<const G&, E>)
      expected(const expected<U, G>& other)
      : v_(other.has_value() ? Storage(std::in_place_index<kValue>, *other)
                             : Storage(std::in_place_index<kError>, other.error())) {}
  // As the copying conversion, but it moves the held side out; other keeps its state, has_value()
  // included, around a moved-from object.
  template <class U, class G>
  requires(!std::is_same_v<expected<U, G>, expected> && std::is_constructible_v<T, U> &&
           std::is_constructible_v<E, G> &&
           !std::is_constructible_v<
               T, expected<U, G>>) constexpr explicit(!std::is_convertible_v<U, T> ||
                                                      !std::is_convertible_v<G, E>)
      expected(expected<U, G>&& other)
      : v_(other.has_value() ? Storage(std::in_place_index<kValue>, std::move(*other))
                             : Storage(std::in_place_index<kError>, std::move(other).error())) {}

  // Fills the error side even if T could also be built from an unexpected, since the value
  // constructor rejects that type.
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : v_(std::in_place_index<kError>, e.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& e)
      : v_(std::in_place_index<kError>, std::move(e).error()) {}

  // The tag constructors forward any number of arguments, none included, so T or E can be built in
  // place without a move.
  template <class... Args>
  requires std::is_constructible_v<T, Args...>
  constexpr explicit expected(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<kValue>, std::forward<Args>(args)...) {}
  template <class... Args>
  requires std::is_constructible_v<E, Args...>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : v_(std::in_place_index<kError>, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  // Needs U both to construct and to assign a T, because which of the two happens depends on the
  // state at run time.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !expected_impl::isUnexpected<std::remove_cvref_t<U>> && std::is_constructible_v<T, U> &&
           std::is_assignable_v<T&, U>) constexpr expected&
  operator=(U&& v) {
    if (has_value()) {
      // Assigning keeps the existing T object, so references to it stay valid.
      std::get<kValue>(v_) = std::forward<U>(v);
    } else {
      // No T exists yet: emplace destroys the error and constructs the value in its place.
      v_.template emplace<kValue>(std::forward<U>(v));
    }
    return *this;
  }
  // Always destroys what is held and constructs a new E, even when an error is already there, so
  // references from error() or * do not survive the assignment.
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    v_.template emplace<kError>(e.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    v_.template emplace<kError>(std::move(e).error());
    return *this;
  }

  // Ends the life of the held value or error before the new value is built, so the arguments must
  // not refer into this object.
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return v_.template emplace<kValue>(std::forward<Args>(args)...);
  }

  // Works across states too: swapping a success with a failure exchanges both the contents and the
  // indexes.
  constexpr void swap(expected& other) { v_.swap(other.v_); }
  friend constexpr void swap(expected& a, expected& b) { a.swap(b); }

  constexpr bool has_value() const noexcept { return v_.index() == kValue; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // get_if gives null when the error is held, so -> then returns a null pointer and the *
  // overloads dereference one. Callers must test has_value() first, or use value(), which throws
  // instead.
  constexpr const T* operator->() const noexcept { return std::get_if<kValue>(&v_); }
  constexpr T* operator->() noexcept { return std::get_if<kValue>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<kValue>(&v_); }
  constexpr T& operator*() & noexcept { return *std::get_if<kValue>(&v_); }
  constexpr const T&& operator*() const&& noexcept { return std::move(*std::get_if<kValue>(&v_)); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<kValue>(&v_)); }

  constexpr const T& value() const& {
    check();
    return **this;
  }
  constexpr T& value() & {
    check();
    return **this;
  }
  // A const rvalue cannot give up its error, so this picks the const checkMoving, which copies the
  // error into the exception.
  constexpr const T&& value() const&& {
    checkMoving();
    return std::move(**this);
  }
  constexpr T&& value() && {
    checkMoving();
    return std::move(**this);
  }

  // The mirror of operator*: valid only while the error is held, with no check and no exception.
  constexpr const E& error() const& noexcept { return *std::get_if<kError>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<kError>(&v_); }
  constexpr const E&& error() const&& noexcept { return std::move(*std::get_if<kError>(&v_)); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<kError>(&v_)); }

  // Returns a T by value, so the result never refers into this object or into fallback. The
  // conversion of fallback to T runs only on the error path.
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  // Chosen for a temporary, as in load().value_or(x): the held value is moved out instead of
  // copied, which also allows a move-only T.
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class T2, class E2>
  requires(!std::is_void_v<T2>) friend constexpr bool operator==(const expected& x,
                                                                 const expected<T2, E2>& y) {
    // Settles mixed states first, so that below both sides hold the same alternative and neither *
    // nor error() reads the wrong one.
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  // Leaves expected and unexpected operands to the other overloads; a plain v equals only a
  // success, so an error compares unequal to every v.
  template <class T2>
  requires(!expected_impl::isExpected<T2> && !expected_impl::isUnexpected<T2>) friend constexpr bool
  operator==(const expected& x, const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  using Storage = std::variant<T, E>;

  constexpr void check() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  // Moves the error into the exception: after a caught throw this object still reports an error,
  // but a moved-from one.
  constexpr void checkMoving() {
    if (!has_value()) throw bad_expected_access<E>(std::move(error()));
  }
  constexpr void checkMoving() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }

  Storage v_;
};

// With no value to store, only the error is kept, and the sense is inverted: an empty error_ means
// success. Everything below keeps to that, so clearing error_ is how a success is made.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  constexpr expected() noexcept = default;
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  // Takes only a different error type; with the same one, the copy constructor applies. A
  // successful source leaves error_ empty, which is already the success state.
  template <class U, class G>
  requires(
      std::is_void_v<U> && !std::is_same_v<G, E> &&
      std::is_constructible_v<E, const G&>) constexpr explicit(!std::is_convertible_v<const G&, E>)
      expected(const expected<U, G>& other) {
    if (!other.has_value()) error_.emplace(other.error());
  }
  template <class U, class G>
  requires(std::is_void_v<U> && !std::is_same_v<G, E> &&
           std::is_constructible_v<E, G>) constexpr explicit(!std::is_convertible_v<G, E>)
      expected(expected<U, G>&& other) {
    if (!other.has_value()) error_.emplace(std::move(other).error());
  }
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : error_(std::in_place, e.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& e)
      : error_(std::in_place, std::move(e).error()) {}
  constexpr explicit expected(std::in_place_t) noexcept {}
  template <class... Args>
  requires std::is_constructible_v<E, Args...>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : error_(std::in_place, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  // Turns a success into a failure, or replaces the earlier error; emplace destroys that one
  // first.
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    error_.emplace(e.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    error_.emplace(std::move(e).error());
    return *this;
  }

  // Drops the error, if any, and so makes this a success.
  constexpr void emplace() noexcept { error_.reset(); }
  constexpr void swap(expected& other) { error_.swap(other.error_); }
  friend constexpr void swap(expected& a, expected& b) { a.swap(b); }

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Does nothing and checks nothing, so *r on a failure passes silently; value() is the form that
  // throws.
  constexpr void operator*() const noexcept {}
  constexpr void value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  constexpr void value() && {
    if (!has_value()) throw bad_expected_access<E>(std::move(error()));
  }

  // Valid only after has_value() returned false: the optional is dereferenced unchecked.
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E& error() & noexcept { return *error_; }
  constexpr const E&& error() const&& noexcept { return std::move(*error_); }
  constexpr E&& error() && noexcept { return std::move(*error_); }

  template <class T2, class E2>
  requires std::is_void_v<T2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    // Two successes are equal with nothing to compare; the short circuit also keeps error() from
    // being read on them.
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  std::optional<E> error_;
};

}  // namespace brevik::detail
