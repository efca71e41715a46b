/*
 * Checks which value each field ends up with when its variable is set, empty or absent, and how
 * libpq reads the default database URL. The environment belongs to the whole process, so tests
 * that change it run on a fixture that clears the variables first and restores them afterwards.
 * The URL test needs neither that fixture nor a running server, because it only parses a string.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <array>
#include <map>
#include <optional>
#include <string>

namespace quarn::config {
namespace {

// The order matters: entry i of a case's env is the value for name i here, so the two must be
// reordered together.
constexpr std::array<const char*, 4> kVariables = {"QUARN_SERVER_HOST", "QUARN_SERVER_PORT", "QUARN_DATABASE_URL",
                                                   "QUARN_JWT_SECRET"};

// Clears the four variables for the test and puts back whatever the test runner had set.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // Copied before unsetenv, which may invalidate the pointer. A variable set to an empty
      // string is saved too, so TearDown restores it as empty rather than unset.
      if (const char* v = ::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

using LoadFromEnvTest = Environment;
using DefaultConfigTest = Environment;

TEST_F(LoadFromEnvTest, SetValuesWinVerbatimAndEmptyOnesKeepTheDefault) {
  // nullopt leaves a variable unset.
  using Env = std::array<std::optional<std::string>, 4>;
  struct Case {
    const char* name;
    Env env;
    std::string host, port, url, secret;
  };
  const std::string def(kDefaultDatabaseURL);
  const Case cases[] = {
      {"nothing set", {}, "0.0.0.0", "8080", def, ""},
      {"all empty", {"", "", "", ""}, "0.0.0.0", "8080", def, ""},
      {"all set, blanks and odd values kept",
       {" 127.0.0.1 ", "abc", "host=/run/db dbname=x", " s3 cret\t"},
       " 127.0.0.1 ",
       "abc",
       "host=/run/db dbname=x",
       " s3 cret\t"},
      {"unbracketed IPv6 host and a URL that replaces the default whole",
       {"::1", std::nullopt, "postgres://other@db.internal/app", std::nullopt},
       "::1",
       "8080",
       "postgres://other@db.internal/app",
       ""},
      {"blank is not empty", {" ", " ", " ", " "}, " ", " ", " ", " "},
      {"some set, some empty", {std::nullopt, "9090", "", "k"}, "0.0.0.0", "9090", def, "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, not per case, so each pass sets or unsets all the
    // variables; otherwise the secret of "all set" would leak into the IPv6 case, which expects
    // none.
    for (size_t i = 0; i < kVariables.size(); ++i) {
      if (c.env[i]) {
        ::setenv(kVariables[i], c.env[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
    auto cfg = LoadFromEnv();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ((*cfg)->Server.Host, c.host);
    EXPECT_EQ((*cfg)->Server.Port, c.port);
    EXPECT_EQ((*cfg)->Database.URL, c.url);
    EXPECT_EQ((*cfg)->JWT.SecretKey, c.secret);
  }
}

TEST_F(DefaultConfigTest, HoldsTheDefaultsWhateverTheEnvironmentSays) {
  // The value differs from all the defaults, so a field filled from the environment would fail its
  // check.
  for (const char* name : kVariables) ::setenv(name, "from-env", 1);
  const std::unique_ptr<Config> cfg = DefaultConfig();
  EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg->Server.Port, "8080");
  EXPECT_EQ(cfg->Database.URL, kDefaultDatabaseURL);
  EXPECT_EQ(cfg->JWT.SecretKey, "");
}

// The default must reach a server on this machine as user quarn, database quarn, without a password or TLS;
// libpq is the judge of what the URL says.
TEST(DefaultDatabaseURL, NamesTheLocalServerUserAndDatabaseQuarn) {
  char* err = nullptr;
  // PQconninfoParse fills in only what the string itself states and leaves other options null, so
  // PGPASSWORD or PGHOST on the test machine cannot affect the result.
  PQconninfoOption* opts = PQconninfoParse(std::string(kDefaultDatabaseURL).c_str(), &err);
  ASSERT_NE(opts, nullptr) << err;
  std::map<std::string, std::string> got;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) got[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  EXPECT_TRUE(got["host"] == "localhost" || got["host"] == "127.0.0.1" || got["host"] == "[::1]") << got["host"];
  EXPECT_EQ(got["port"], "5432");
  EXPECT_EQ(got["user"], "quarn");
  EXPECT_EQ(got["dbname"], "quarn");
  // Uses count because operator[] would insert an empty entry and hide the difference between an
  // absent password and an empty one.
  EXPECT_EQ(got.count("password"), 0u);
  EXPECT_EQ(got["sslmode"], "disable");
  EXPECT_TRUE(kDefaultDatabaseURL.starts_with("postgres://"));
}

}  // namespace
}  // namespace quarn::config
