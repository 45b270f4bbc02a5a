/*
 * Checks the three things an Error carries, its text, its Code and its errno number, through each
 * way of making one used here. FromErrno has to derive all three from one errno value, while
 * Prefixed may change only the text.
 */
#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace errors {
namespace {

TEST(ErrorTest, FromErrnoKeepsTheTextAndTellsTheKind) {
  // EPIPE and ECONNRESET share kClosed, and EIO shows a value without a kind of its own falling to
  // kOther.
  const struct {
    int errnum;
    Code code;
  } cases[] = {
      {ETIMEDOUT, Code::kTimeout},    {EPIPE, Code::kClosed},  {ECONNRESET, Code::kClosed},
      {ECONNREFUSED, Code::kRefused}, {EACCES, Code::kDenied}, {ENOENT, Code::kNotFound},
      {EINVAL, Code::kInvalid},       {EIO, Code::kOther},
  };
  for (const auto& c : cases) {
    Error e = Error::FromErrno("read", "tcp 1.2.3.4:5", c.errnum);
    EXPECT_EQ(e.message(), std::string("read tcp 1.2.3.4:5: ") + std::strerror(c.errnum));
    EXPECT_EQ(e.code(), c.code) << c.errnum;
    EXPECT_EQ(e.number(), c.errnum);
  }
  // With an empty second argument the space before it goes too, giving "poll: ..." and not "poll :
  // ...".
  EXPECT_EQ(Error::FromErrno("poll", "", EINTR).message(),
            std::string("poll: ") + std::strerror(EINTR));
}

TEST(ErrorTest, APrefixKeepsCodeAndNumber) {
  Error inner = Error::FromErrno("connect", "", ECONNREFUSED);
  Error outer = inner.Prefixed("dial tcp 127.0.0.1:1: ");
  EXPECT_EQ(outer.message(), "dial tcp 127.0.0.1:1: " + inner.message());
  EXPECT_EQ(outer.code(), Code::kRefused);
  EXPECT_EQ(outer.number(), ECONNREFUSED);

  // No errno value lies behind Fail, so the number is 0, and the code is kOther unless one is
  // passed.
  Status plain = Fail("EOF");
  EXPECT_EQ(plain.error().code(), Code::kOther);
  EXPECT_EQ(plain.error().number(), 0);
  Status coded = Fail(Code::kClosed, "EOF");
  EXPECT_EQ(coded.error().message(), "EOF");
  EXPECT_EQ(coded.error().code(), Code::kClosed);
}

}  // namespace
}  // namespace errors
