#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

namespace kelvarin {
namespace {

TEST(ErrorTest, ReportLayout) {
  struct Case {
    const char* name;
    Error error;
    const char* expected;
  };
  Error one_cause = Error("root");
  one_cause.context("outer");
  Error two_causes = Error("root");
  two_causes.context("middle").context("outer");
  Error multi_line = Error("line one\nline two");
  multi_line.context("middle").context("outer");
  Error multi_line_message = Error("root");
  multi_line_message.context("first\nsecond");
  const Case cases[] = {
      {"multi-line message", multi_line_message, "Error: first\nsecond\n\nCaused by:\n    root\n"},
      {"one multi-line cause", Error("a\nb").context("outer"),
       "Error: outer\n\nCaused by:\n    a\n    b\n"},
      {"no cause", Error("boom"), "Error: boom\n"},
      {"one cause", one_cause, "Error: outer\n\nCaused by:\n    root\n"},
      {"two causes", two_causes, "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
      {"multi-line cause", multi_line,
       "Error: outer\n\nCaused by:\n    0: middle\n    1: line one\n       line two\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.report(), c.expected) << c.name;
}

TEST(ErrorTest, ChainAndToString) {
  Error e = Error("inner", 2);
  e.context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.to_string(), "outer: inner");
  EXPECT_EQ(e.os_error(), 2);
}

TEST(ErrorTest, FromErrnoMapsTheNumberToACode) {
  struct Case {
    int errnum;
    ErrorCode code;
  };
  // The numbers beyond the first four name conditions some library might mean by a kind of its
  // own; from a system call they are plain I/O failures.
  const Case cases[] = {
      {ENOENT, ErrorCode::kNotFound},
      {EEXIST, ErrorCode::kAlreadyExists},
      {EINVAL, ErrorCode::kInvalidArgument},
      {ETIMEDOUT, ErrorCode::kTimedOut},
      {EIO, ErrorCode::kIo},
      {EACCES, ErrorCode::kIo},
      {ELOOP, ErrorCode::kIo},
      {ENOLCK, ErrorCode::kIo},
      {EBADMSG, ErrorCode::kIo},
      {EPROTONOSUPPORT, ErrorCode::kIo},
      {ENOTEMPTY, ErrorCode::kIo},
      {EWOULDBLOCK, ErrorCode::kIo},
  };
  for (const auto& c : cases) {
    const std::string text = std::strerror(c.errnum);
    const Error plain = Error::from_errno(c.errnum);
    const Error described = Error::from_errno(c.errnum, "opening x");
    const Error own_message = Error("own words", c.errnum);
    for (const Error* e : {&plain, &described, &own_message}) {
      EXPECT_EQ(e->code(), c.code) << text << ": " << error_code_name(e->code());
      EXPECT_EQ(e->os_error(), c.errnum) << text;
    }
    EXPECT_EQ(plain.message(), text);
    EXPECT_EQ(described.message(), "opening x: " + text);
    EXPECT_EQ(own_message.message(), "own words");
  }
}

TEST(ErrorTest, CodeIsSetWhereTheErrorIsMade) {
  struct Case {
    const char* name;
    Error error;
    ErrorCode code;
    int os_error;
  };
  const Case cases[] = {
      {"message only", Error("boom"), ErrorCode::kUnknown, 0},
      {"formatted", Error::format("boom {}", 1), ErrorCode::kUnknown, 0},
      {"default", Error(), ErrorCode::kUnknown, 0},
      {"explicit code", Error(ErrorCode::kCorrupt, "damaged"), ErrorCode::kCorrupt, 0},
      {"explicit code over an errno", Error::with_code(ErrorCode::kLocked, "held", EWOULDBLOCK),
       ErrorCode::kLocked, EWOULDBLOCK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.name << ": " << error_code_name(c.error.code());
    EXPECT_EQ(c.error.os_error(), c.os_error) << c.name;
  }
}

TEST(ErrorTest, CodeSurvivesAddedContext) {
  const Error sources[] = {
      Error(ErrorCode::kNotAnIndex, "inner"),
      Error::from_errno(EEXIST, "inner"),
      Error::with_code(ErrorCode::kFormatVersion, "inner", EPROTONOSUPPORT),
  };
  for (const Error& source : sources) {
    const std::string name = error_code_name(source.code());

    Error lvalue = source;
    lvalue.context("middle").context("outer");
    Error rvalue = Error(source).context("outer {}", 1);
    Result<int> result = Result<int>(Error(source)).context("outer");
    Status status = Status(Error(source)).context("outer");
    for (const Error* e :
         std::initializer_list<const Error*>{&lvalue, &rvalue, &result.error(), &status.error()}) {
      EXPECT_EQ(e->code(), source.code()) << name << ": " << e->to_string();
      EXPECT_EQ(e->os_error(), source.os_error()) << name << ": " << e->to_string();
      EXPECT_EQ(e->chain().back(), source.message()) << name;
      EXPECT_EQ(e->message().rfind("outer", 0), 0u) << name;
    }
  }
}

Result<int> failing_step() {
  return Error(ErrorCode::kTimedOut, "too slow");
}

Result<int> through_assign() {
  KELVARIN_ASSIGN_OR_RETURN(int x, failing_step());
  return x;
}

Status through_try() {
  KELVARIN_TRY_STATUS(through_assign());
  return ok_status();
}

// Context added on a temporary inside the macros: the macro's reference must not outlive the
// temporary (the sanitizer build reads freed memory here if it does).
Status through_try_with_context() {
  KELVARIN_TRY_STATUS(failing_step().context("step one"));
  return ok_status();
}

Result<int> through_assign_with_context() {
  KELVARIN_ASSIGN_OR_RETURN(int x, failing_step().context("step two"));
  return x;
}

TEST(ErrorTest, ContextOnATemporaryInsideTheMacros) {
  Status st = through_try_with_context();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "step one: too slow");
  EXPECT_EQ(st.error().code(), ErrorCode::kTimedOut);
  Result<int> r = through_assign_with_context();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "step two: too slow");
}

TEST(ErrorTest, CodeSurvivesPropagation) {
  Status st = through_try().context("running");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), ErrorCode::kTimedOut);
  EXPECT_EQ(st.error().to_string(), "running: too slow");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::format("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  KELVARIN_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return 2 * x;
}

TEST(ErrorTest, ResultPropagation) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not positive: -1");
  auto ctx = doubled(0).context("doubling");
  EXPECT_EQ(ctx.error().to_string(), "doubling: not positive: 0");
}

}  // namespace
}  // namespace kelvarin
