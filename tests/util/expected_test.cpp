// util/expected.hpp, the stand-in for std::expected on compilers without it: each case runs
// against std::expected and against ours, so the two cannot drift apart unnoticed.
#include "util/expected.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace {

// Gives the standard templates the member names that the typed tests look up through TypeParam.
// Own must offer the same set, or the suite does not compile.
struct Std {
  template <class T, class E>
  using expected = std::expected<T, E>;
  template <class E>
  using unexpected = std::unexpected<E>;
  template <class E>
  using bad_access = std::bad_expected_access<E>;
  // A reference rather than a copy, so a test passes the library's own tag object to the
  // constructor.
  static constexpr const std::unexpect_t& unexpect = std::unexpect;
};

struct Own {
  template <class T, class E>
  using expected = brevik::detail::expected<T, E>;
  template <class E>
  using unexpected = brevik::detail::unexpected<E>;
  template <class E>
  using bad_access = brevik::detail::bad_expected_access<E>;
  static constexpr const brevik::detail::unexpect_t& unexpect = brevik::detail::unexpect;
};

template <class Impl>
class ExpectedTest : public ::testing::Test {};
using Impls = ::testing::Types<Std, Own>;
// Instantiates every TYPED_TEST below once for Std and once for Own, so an expectation that fails
// for just one of them shows a difference in behaviour.
TYPED_TEST_SUITE(ExpectedTest, Impls);

TYPED_TEST(ExpectedTest, HoldsAValueOrAnError) {
  using R = typename TypeParam::template expected<std::string, int>;
  using U = typename TypeParam::template unexpected<int>;
  // Converts from a string literal, not from std::string: the value constructor has to accept
  // anything that T can be built from.
  R ok = "text";
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(*ok, "text");
  EXPECT_EQ(ok->size(), 4u);
  EXPECT_EQ(ok.value_or("other"), "text");

  R bad = U(7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), 7);
  EXPECT_EQ(bad.value_or("other"), "other");

  // The tag picks the constructor that builds the error in place; a plain 9 would be taken as an
  // attempt to make a value.
  R inPlace(TypeParam::unexpect, 9);
  EXPECT_EQ(inPlace.error(), 9);
  // Default construction gives a value, here an empty string, and not an error.
  R def;
  EXPECT_EQ(*def, "");

  // Assignment switches between the two.
  def = U(3);
  EXPECT_EQ(def.error(), 3);
  // Assigning a value to an object that holds an error must end the error's lifetime and begin the
  // value's in the same storage.
  def = "back";
  EXPECT_EQ(*def, "back");
  // emplace replaces a value already present, so the old string has to be destroyed first.
  def.emplace(std::string("xx"));
  EXPECT_EQ(*def, "xx");
}

TYPED_TEST(ExpectedTest, ValueOfAnErrorThrowsItsError) {
  using R = typename TypeParam::template expected<int, std::string>;
  R bad = typename TypeParam::template unexpected<std::string>("boom");
  try {
    (void)bad.value();
    // Reached only if value() did not throw; without it, a missing exception would let the test
    // pass.
    FAIL() << "no exception";
  } catch (const typename TypeParam::template bad_access<std::string>& e) {
    EXPECT_EQ(e.error(), "boom");
  }
}

TYPED_TEST(ExpectedTest, MoveOnlyValuesMoveThrough) {
  using R = typename TypeParam::template expected<std::unique_ptr<int>, int>;
  R a = std::make_unique<int>(5);
  // Moving leaves a still holding a value, but its pointer is now null, so only b is examined from
  // here on.
  R b = std::move(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(**b, 5);
  // value() on an rvalue hands out an rvalue, which is what lets the unique_ptr leave the object.
  std::unique_ptr<int> taken = std::move(b).value();
  EXPECT_EQ(*taken, 5);
  // A wrapper around a move-only type must itself report as not copyable, so that generic code
  // asking the trait gets the right answer.
  static_assert(!std::is_copy_constructible_v<R>);
}

TYPED_TEST(ExpectedTest, VoidCarriesOnlyAnError) {
  using R = typename TypeParam::template expected<void, std::string>;
  R ok;
  EXPECT_TRUE(ok.has_value());
  // For void, value() returns nothing and has only to not throw.
  ok.value();
  R bad = typename TypeParam::template unexpected<std::string>("no");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no");
  EXPECT_THROW(bad.value(), typename TypeParam::template bad_access<std::string>);
  // With no value to build, emplace() takes no arguments and merely drops the error, turning the
  // object into a success.
  bad.emplace();
  EXPECT_TRUE(bad);
}

TYPED_TEST(ExpectedTest, ComparesValuesAndErrors) {
  using R = typename TypeParam::template expected<int, std::string>;
  using U = typename TypeParam::template unexpected<std::string>;
  EXPECT_TRUE(R(1) == R(1));
  EXPECT_FALSE(R(1) == R(2));
  // Comparison also works directly against a bare value or an unexpected, without wrapping it
  // first. Objects in different states compare unequal rather than throwing.
  EXPECT_TRUE(R(1) == 1);
  EXPECT_TRUE(R(U("e")) == U("e"));
  EXPECT_FALSE(R(1) == U("e"));
  EXPECT_FALSE(R(U("e")) == R(1));
}

TEST(ExpectedTest, ResultAndFailUseTheProjectNames) {
  // fail() returns something that converts to a Result of any value type, so the caller need not
  // name int.
  brevik::Result<int> r = brevik::fail("broken", brevik::ErrorKind::Invalid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "broken");
  // Class template argument deduction through the project's name.
  brevik::Result<void> v = brevik::unexpected(brevik::Error("gone"));
  EXPECT_EQ(v.error().message(), "gone");
}

}  // namespace
