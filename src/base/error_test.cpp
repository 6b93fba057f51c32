/*
 * Exercises the error handle from the empty value through identity, wrapping and custom
 * representations to captured exceptions. One error created at static initialisation serves as the
 * fixed value that several tests compare against.
 */
#include "base/error.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kErrFixed = Error::New("fixed failure");

TEST(ErrorTest, EmptyErrorMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(e.HttpStatus(), 0);
  EXPECT_FALSE(e.Unwrap());
}

TEST(ErrorTest, IdentityNotText) {
  // The text equals that of kErrFixed on purpose, so only the separate representation can tell
  // them apart.
  Error same_text = Error::New("fixed failure");
  Error copy = kErrFixed;
  EXPECT_EQ(copy, kErrFixed);
  EXPECT_FALSE(same_text == kErrFixed);
  EXPECT_TRUE(copy.Is(kErrFixed));
  EXPECT_FALSE(same_text.Is(kErrFixed));
}

TEST(ErrorTest, WrapKeepsCauseAndStatus) {
  Error http = Error::Http(415, "Unsupported Media Type");
  Error wrapped = Error::Wrap(http, "binding body");
  EXPECT_EQ(wrapped.Text(), "binding body: Unsupported Media Type");
  EXPECT_EQ(wrapped.HttpStatus(), 415);
  EXPECT_TRUE(wrapped.Is(http));
  // Equality here shows that Unwrap hands back the same representation rather than a new one with
  // the same text.
  EXPECT_EQ(wrapped.Unwrap(), http);

  Error custom = Error::WithCause("operation timed out with error: x", kErrFixed);
  EXPECT_EQ(custom.Text(), "operation timed out with error: x");
  EXPECT_TRUE(custom.Is(kErrFixed));
  EXPECT_FALSE(Error::Wrap(Error(), "nothing"));
}

// Overrides only the text, so status and cause come from the ErrorRep defaults.
struct TableRep : ErrorRep {
  std::string Text() const override { return "table"; }
  int value = 7;
};

TEST(ErrorTest, AsFindsCustomRepresentationThroughWraps) {
  Error e = Error::From(std::make_shared<TableRep>());
  Error w = Error::Wrap(e, "outer");
  ASSERT_NE(w.As<TableRep>(), nullptr);
  EXPECT_EQ(w.As<TableRep>()->value, 7);
  EXPECT_EQ(kErrFixed.As<TableRep>(), nullptr);
}

TEST(ErrorTest, CaptureTurnsExceptionsIntoValues) {
  Error e = Capture([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(e.Text(), "boom");
  // An int is not a std::exception, so it takes the catch-all branch and its value is lost.
  Result<int> r = Capture([]() -> Result<int> { throw 42; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown exception");
  Result<int> ok = Capture([]() -> Result<int> { return 5; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  // A failure that is returned, not thrown, passes through Capture with its identity intact.
  Result<int> failed = Capture([]() -> Result<int> { return Fail(kErrFixed); });
  EXPECT_EQ(failed.error(), kErrFixed);
}

}  // namespace
}  // namespace base
