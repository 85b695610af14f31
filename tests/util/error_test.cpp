/*
 * Builds errors through the project's macros and through Error directly, then checks the text,
 * kind and identity that survive wrapping and joining. Each wrap puts its context in front of the
 * text, while the cause stays reachable through is() and root().
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace brevik {
namespace {

const Sentinel kGone{"gone"};

Result<int> inner() { return fail("connection refused", ErrorKind::Unavailable); }
// The macro yields the unwrapped value when inner() succeeds, so it can stand inside an
// expression; on failure the function returns at that point and the addition never runs.
Result<int> middle() { return BREVIK_TRY_WRAP(inner(), "unable to get cluster client") + 1; }
Result<void> outer() {
  BREVIK_CHECK_WRAP(middle(), "failed to list clusters");
  return {};
}

TEST(Error, WrapsLayerByLayerAndKeepsKind) {
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to list clusters: unable to get cluster client: connection refused");
  EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable);
  EXPECT_TRUE(r.error().is(ErrorKind::Unavailable));
  EXPECT_FALSE(r.error().is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().root().message(), "connection refused");
}

TEST(Error, SentinelIsFoundThroughWrapsAndWholeTexts) {
  // withCause takes the whole text as given, so the sentinel's word sits in the middle and must be
  // found through the cause, not by matching text.
  Error e = Error::withCause("resource \"x\": gone (retrying)", Error::of(kGone)).wrap("delete");
  EXPECT_EQ(e.message(), "delete: resource \"x\": gone (retrying)");
  EXPECT_TRUE(e.is(kGone));
  EXPECT_FALSE(Error("gone").is(kGone));  // same words, different identity
}

TEST(Error, JoinKeepsMembersAndSeparator) {
  // The joined error answers to the kind of a member that is neither first nor last. Without a
  // separator argument the members are put on separate lines.
  Error j = Error::join({Error("a"), Error("b", ErrorKind::Conflict), Error("c")}, "; ");
  EXPECT_EQ(j.message(), "a; b; c");
  EXPECT_TRUE(j.is(ErrorKind::Conflict));
  EXPECT_EQ(Error::join({Error("only")}).message(), "only");
  EXPECT_EQ(Error::join({Error("x"), Error("y")}).message(), "x\ny");
}

TEST(Error, OuterKindWins) {
  Error e = Error("404", ErrorKind::NotFound).wrap("ctx");
  // kind() reports the outermost kind, whereas is() also searches the causes, so both Timeout and
  // NotFound hold for the same error.
  Error k = std::move(e).withKind(ErrorKind::Timeout);
  EXPECT_EQ(k.kind(), ErrorKind::Timeout);
  EXPECT_TRUE(k.is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace brevik
