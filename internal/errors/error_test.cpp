/*
 * Checks the error chain from the outside: how its text is joined, how causes are found again
 * after wrapping, and how a code travels outwards. Two small functions stand in for a caller and a
 * callee, so that wrapping is also exercised through Result and not only through the constructors.
 */
#include "internal/errors/error.h"

#include <gtest/gtest.h>

namespace quarn::errors {
namespace {

Result<int> readFile(bool fail) {
  if (fail) return std::unexpected(Error("no such file or directory"));
  return 7;
}

Result<int> findMigrations(bool fail) {
  auto n = readFile(fail);
  // Moving n makes error() an rvalue, so the error is moved into Wrap rather than copied; n must
  // not be read after this.
  if (!n) return Wrap("reading migration file 001_a.sql", std::move(n).error());
  return *n;
}

TEST(Error, TextIsTheChainOfContextsEndingInTheCause) {
  struct Case {
    const char* name;
    Error err;
    const char* text;
  };
  const Case kCases[] = {
      {"root", Error("connection refused"), "connection refused"},
      {"one context", Error("pinging database", Error("connection refused")), "pinging database: connection refused"},
      {"two contexts", Error("finding migrations", Error("reading migration directory", Error("no such file"))),
       "finding migrations: reading migration directory: no such file"},
      {"empty cause text", Error("opening", Error("")), "opening: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
  }
}

TEST(Error, CauseStaysReachableThroughEveryWrap) {
  const Error root("deadline exceeded");
  const Error wrapped("shutting down", Error("waiting for connections", root));

  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_TRUE(root.Is(root));
  // Is follows causes inwards only, so the root knows nothing of what wraps it.
  EXPECT_FALSE(root.Is(wrapped));
  // Identity, not text: an error with the same words is another error.
  EXPECT_FALSE(wrapped.Is(Error("deadline exceeded")));

  const std::optional<Error> middle = wrapped.Cause();
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(middle->Message(), "waiting for connections");
  ASSERT_TRUE(middle->Cause().has_value());
  EXPECT_TRUE(middle->Cause()->Is(root));
  EXPECT_FALSE(root.Cause().has_value());
}

TEST(Error, WrapThroughResultKeepsCauseAndCode) {
  auto ok = findMigrations(false);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);

  auto failed = findMigrations(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "reading migration file 001_a.sql: no such file or directory");

  // The outer context has no code of its own, so Code() passes over it and finds 42601 one node
  // further in.
  const Error coded("executing migration 001", Error("ERROR: syntax error (SQLSTATE 42601)", "42601"));
  EXPECT_EQ(coded.Code(), "42601");
  EXPECT_EQ(Error("plain").Code(), "");
}

}  // namespace
}  // namespace quarn::errors
