#include "internal/database/pool.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/detail.h"
#include "internal/database/pq.h"
#include "internal/pgtest/pgtest.h"

namespace quarn::database {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or the limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Server processes connected to the test database, not counting the one that asks.
int backends(const pgtest::TestDatabase& db) {
  return std::stoi(
      db.Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"));
}

// Sets (or, for an empty value, unsets) environment variables and restores their earlier values when it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old.has_value()) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback port on which nothing listens (it was free a moment ago).
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "finding a free port: " << std::strerror(errno);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::int64_t backendPid(Pool& pool) {
  auto pid = pool.QueryInt64("SELECT pg_backend_pid()", {});
  EXPECT_TRUE(pid.has_value()) << pid.error().Text();
  return pid.value_or(-1);
}

TEST(Open, PingFailureIsReturnedAndLeavesNothingOpen) {
  QUARN_FRESH_DATABASE(db);
  struct Case {
    std::string name, url;
  };
  const Case kCases[] = {
      {"URL that cannot be parsed", fmt::format("postgres://postgres@{}:notaport/{}", db->Host(), db->Name())},
      {"unknown keyword", fmt::format("host={} port={} nosuchoption=1", db->Host(), db->Port())},
      {"unreachable server", fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", closedPort())},
      {"unreachable server at each of several addresses",
       fmt::format("postgres://postgres@127.0.0.1,127.0.0.2:{}/postgres?sslmode=disable", closedPort())},
      {"database that does not exist",
       fmt::format("postgres://postgres@{}:{}/{}_missing?sslmode=disable", db->Host(), db->Port(), db->Name())},
      {"role that does not exist",
       fmt::format("postgres://nosuchrole@{}:{}/{}?sslmode=disable", db->Host(), db->Port(), db->Name())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = Open(c.url);
    ASSERT_FALSE(pool.has_value());
    const errors::Error& err = pool.error();
    EXPECT_EQ(err.Message(), "pinging database");
    ASSERT_TRUE(err.Cause().has_value());
    const std::string cause = err.Cause()->Text();
    EXPECT_FALSE(cause.empty());
    // libpq's own text runs over several lines (a hint on a line of its own, one message per address
    // tried); the service's log takes it as one line.
    EXPECT_EQ(cause.find('\n'), std::string::npos) << cause;

    // The failed connection gives its slot back: the pool counts nothing open.
    auto bare = Pool::Create(c.url, PoolLimits{});
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE((*bare)->Ping().has_value());
    EXPECT_EQ((*bare)->Stats().Open, 0);
  }
}

// Passwords made of pieces joined by the characters at which libpq parts a connection string, in URLs (unencoded)
// and in keyword strings (unquoted and quoted). What libpq says of such a string is its parse error, or else
// what it took as each value (a host it looks up, a port it cannot read, a parameter it does not know): every
// one is cited here. No fragment of three characters or more of a password may be left in any of it.
std::string passwordLeak(const std::string& password, const std::string& output) {
  for (std::size_t from = 0; from + 3 <= password.size(); ++from) {
    for (std::size_t len = 3; from + len <= password.size(); ++len) {
      if (output.find(password.substr(from, len)) != std::string::npos) return password.substr(from, len);
    }
  }
  return "";
}

std::string whatLibpqSays(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  std::string out;
  if (options == nullptr) {
    out = err == nullptr ? "out of memory" : err;
    PQfreemem(err);
    return out;
  }
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    const std::string_view keyword = o->keyword;
    if (o->val == nullptr || keyword == "password" || keyword == "sslpassword") continue;
    out += fmt::format("could not use \"{}\" for connection option \"{}\"; ", o->val, o->keyword);
    // A host list is cited one host at a time.
    if (keyword == "host" || keyword == "port") {
      std::stringstream each(o->val);
      for (std::string h; std::getline(each, h, ',');) out += fmt::format("could not translate host name \"{}\"; ", h);
    }
  }
  PQconninfoFree(options);
  return out;
}

TEST(RedactPassword, NoFragmentOfAGeneratedPasswordIsEverPrinted) {
  // Letters that make up no word of libpq's messages, nor "xxxxx".
  constexpr std::string_view kLetters = "BCDFGHJKMNPQVWZjqvwz";
  struct Form {
    std::string name;
    std::string_view delimiters;
    std::function<std::string(const std::string&)> conninfo;
  };
  const auto quoted = [](const std::string& pw) {
    std::string q;
    for (const char c : pw) {
      if (c == '\'' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    return q;
  };
  const Form kForms[] = {
      {"URL", ":@/?,&=[]%#", [](const std::string& pw) { return "postgres://quarn:" + pw + "@127.0.0.1:5432/quarn"; }},
      {"URL with a query", ":@/?,&=[]",
       [](const std::string& pw) { return "postgresql://quarn:" + pw + "@127.0.0.1/quarn?sslmode=disable"; }},
      {"URL query parameter", ":@/?,=[]",
       [](const std::string& pw) { return "postgres://quarn@127.0.0.1/quarn?password=" + pw + "&sslmode=disable"; }},
      {"keyword string", " \t\"\\'=",
       [](const std::string& pw) { return "host=127.0.0.1 user=quarn password=" + pw + " dbname=quarn"; }},
      {"keyword string, last", " \t\"\\'=", [](const std::string& pw) { return "host=127.0.0.1 password=" + pw; }},
      {"keyword string, quoted", " \t\"\\'=",
       [&quoted](const std::string& pw) { return "password='" + quoted(pw) + "' host=127.0.0.1"; }},
      {"sslpassword", " \t\"\\'=", [](const std::string& pw) { return "sslpassword=" + pw + " host=127.0.0.1"; }},
      // An unencoded "&" in a password parameter, as an unencoded "@" in the user information.
      {"URL query parameter holding &", ":@/?,=[]&",
       [](const std::string& pw) { return "postgres://quarn@127.0.0.1/quarn?password=" + pw + "&sslmode=disable"; }},
      // A blank before the scheme makes it a keyword string, which libpq cuts at blanks and quotes too.
      {"URL read as a keyword string", ":@/?,&=[] \t\"'",
       [](const std::string& pw) { return " postgres://quarn:" + pw + "@127.0.0.1/quarn"; }},
      // A quote that opens the value and closes inside it: the words after the quoted part are the password's too.
      // libpq splits a host list at the commas of the decoded host: "%2C" cuts a password as "," does.
      {"URL with percent-encoded commas", ":@/?,=[]",
       [](const std::string& pw) {
         std::string encoded;
         for (const char c : pw) encoded += c == ',' ? std::string("%2C") : std::string(1, c);
         return "postgres://quarn:" + encoded + "@127.0.0.1:5432/quarn";
       }},
      {"keyword string, quoted in part", " \t\"\\'=",
       [](const std::string& pw) { return "password='Kqv'" + pw + " host=127.0.0.1"; }},
  };
  std::mt19937 random(18);
  const auto pick = [&random](std::string_view from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  for (const Form& form : kForms) {
    // Every delimiter, alone and doubled, between pieces, and then random mixtures of them.
    std::vector<std::string> passwords;
    for (const char d : form.delimiters) {
      passwords.push_back(fmt::format("KqvB{}VwxZ{}JhgF", d, d));
      passwords.push_back(fmt::format("KqvB{0}{0}VwzZ", d));
    }
    for (int n = 0; n < 300; ++n) {
      std::string pw;
      const int pieces = std::uniform_int_distribution<int>(1, 4)(random);
      for (int p = 0; p < pieces; ++p) {
        if (p > 0) {
          for (int k = std::uniform_int_distribution<int>(1, 2)(random); k > 0; --k) pw.push_back(pick(form.delimiters));
        }
        for (int k = std::uniform_int_distribution<int>(3, 6)(random); k > 0; --k) pw.push_back(pick(kLetters));
      }
      passwords.push_back(pw);
    }
    for (const std::string& pw : passwords) {
      const std::string conninfo = form.conninfo(pw);
      const std::string said = whatLibpqSays(conninfo);
      const std::string redacted = redactPassword(said, conninfo);
      const std::string leak = passwordLeak(pw, redacted);
      EXPECT_EQ(leak, "") << form.name << ": " << conninfo << "\n  libpq: " << said << "\n  redacted: " << redacted;
    }
  }
}

// libpq cites what it cannot parse of a connection string; no form of the password may come out with it, and
// the rest of its message stays, so that the cause can still be found.
TEST(Open, KeepsThePasswordOutOfItsErrors) {
  QUARN_FRESH_DATABASE(db);
  const std::string role = fmt::format("quarn_redact_{}", ::getpid());
  pgtest::AdminQuery(fmt::format(
      "DROP ROLE IF EXISTS {0}; CREATE ROLE {0} LOGIN PASSWORD 'right-password' IN ROLE quarn_password_auth", role));
  struct Case {
    std::string name, url, keeps;
    std::vector<std::string> secrets;  // the password as given, decoded, and the pieces libpq may cite
  };
  const Case kCases[] = {
      {"invalid percent-encoding in the password",
       "postgres://quarn:S3cr%zzetPW@127.0.0.1:5432/quarn",
       "invalid percent-encoded token: \"xxxxx\"",
       {"S3cr%zzetPW", "S3cr", "zzetPW"}},
      {"unclosed IPv6 bracket: libpq cites the whole URL",
       "postgres://quarn:S3cretPW@[::1:5432/quarn",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgres://quarn:xxxxx@[::1:5432/quarn\"",
       {"S3cretPW"}},
      {"percent-encoded password, cited whole",
       "postgres://quarn:Pa%73%73W0rd@[::1/quarn",
       "in IPv6 host address in URI: \"postgres://quarn:xxxxx@[::1/quarn\"",
       {"Pa%73%73W0rd", "PassW0rd"}},
      {"%00 in the password",
       "postgres://quarn:N0ll%00Pw@127.0.0.1/quarn",
       "forbidden value %00 in percent-encoded value: \"xxxxx\"",
       {"N0ll"}},
      {"an unencoded \"/\" in the password: its start read as the port",
       "postgres://quarn:Sec/ret99@127.0.0.1/quarn",
       "invalid integer value \"xxxxx\" for connection option \"port\"",
       {"Sec", "ret99"}},
      {"a password query parameter",
       "postgres://quarn@[::1/quarn?password=Qu3ryPw",
       "in IPv6 host address in URI: \"postgres://quarn@[::1/quarn?password=xxxxx\"",
       {"Qu3ryPw"}},
      {"a password query parameter in capitals, two of them",
       "postgres://quarn@[::1/quarn?PASSWORD=Upq3ryPw&Password=S3condPw",
       "in IPv6 host address in URI: \"postgres://quarn@[::1/quarn?PASSWORD=xxxxx&Password=xxxxx\"",
       {"Upq3ryPw", "S3condPw"}},
      {"keyword string: the word after an unquoted blank",
       "host=127.0.0.1 user=quarn password=correct horse",
       "missing \"=\" after \"xxxxx\" in connection info string",
       {"correct", "horse"}},
      // The client key's passphrase is a secret like the password.
      {"keyword string: sslpassword, the word after an unquoted blank",
       "host=127.0.0.1 sslpassword=correct horse",
       "missing \"=\" after \"xxxxx\" in connection info string",
       {"correct", "horse"}},
      {"an sslpassword query parameter, in a URL that libpq cites whole",
       "postgres://quarn@[::1/quarn?sslpassword=Kp4ss",
       "in IPv6 host address in URI: \"postgres://quarn@[::1/quarn?sslpassword=xxxxx\"",
       {"Kp4ss"}},
      {"keyword string: blanks around \"=\", more words, a keyword after",
       fmt::format("password = correct horse battery host={} port={}", db->Host(), db->Port()),
       "missing \"=\" after \"xxxxx\" in connection info string",
       {"correct", "horse", "battery"}},
      {"keyword string: \"=\" inside the password's first word",
       "password=a=b0x horse host=127.0.0.1",
       "missing \"=\" after \"xxxxx\" in connection info string",
       {"a=b0x", "horse"}},
      {"a \"?\" in the password, which libpq keeps in the user information",
       "postgres://quarn:Qu?estPW@[::1/quarn",
       "in IPv6 host address in URI: \"postgres://quarn:xxxxx@[::1/quarn\"",
       {"Qu?estPW", "estPW"}},
      // libpq reads these as keyword strings and cites the whole URL as a word without "=".
      {"a blank before the URL",
       " postgres://quarn:Bl4nkLeadPW@127.0.0.1/quarn",
       "missing \"=\" after \"postgres://quarn:xxxxx@127.0.0.1/quarn\" in connection info string",
       {"Bl4nkLeadPW"}},
      {"the scheme in capitals",
       "POSTGRES://quarn:Upp3rPW@127.0.0.1/quarn sslmode=disable",
       "missing \"=\" after \"POSTGRES://quarn:xxxxx@127.0.0.1/quarn\" in connection info string",
       {"Upp3rPW"}},
      {"a JDBC URL",
       "jdbc:postgresql://quarn:Jdbc5ecret@127.0.0.1/quarn",
       "missing \"=\" after \"jdbc:postgresql://quarn:xxxxx@127.0.0.1/quarn\" in connection info string",
       {"Jdbc5ecret"}},
      // Control rows: libpq's message holds nothing of the password, and the redaction changes nothing.
      {"refused password",
       fmt::format("postgres://{}:Wr0ngS3cret@{}:{}/{}?sslmode=disable", role, db->Host(), db->Port(), db->Name()),
       fmt::format("password authentication failed for user \"{}\"", role),
       {"Wr0ngS3cret"}},
      {"unreachable server",
       fmt::format("postgres://quarn:Unre4chS3cret@127.0.0.1:{}/quarn", closedPort()),
       "Connection refused",
       {"Unre4chS3cret"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = Open(c.url);
    ASSERT_FALSE(pool.has_value());
    const std::string text = pool.error().Text();
    EXPECT_TRUE(text.starts_with("pinging database: ")) << text;
    EXPECT_NE(text.find(c.keeps), std::string::npos) << text;
    for (const std::string& secret : c.secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << ": " << text;
  }
  pgtest::AdminQuery(fmt::format("DROP ROLE {}", role));
}

// Closed under an idle connection by the server, the session is noticed before the next statement is sent,
// and a fresh connection takes that statement; a statement that went out is never sent a second time.
TEST(Pool, ReplacesAnIdleConnectionTheServerEndedAndNeverSendsAStatementTwice) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec("CREATE TABLE hits (n int)").has_value());

  const std::int64_t first = backendPid(p);
  ASSERT_EQ(db->Query(fmt::format("SELECT pg_terminate_backend({}, 10000)", first)), "t");
  const std::int64_t second = backendPid(p);
  EXPECT_NE(second, first);
  EXPECT_EQ(p.Stats().Open, 1);

  // The insert commits, then the session ends under the statement: the call fails, and nothing runs it again.
  auto lost = p.Exec("INSERT INTO hits VALUES (1); COMMIT; SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(db->Query("SELECT count(*) FROM hits"), "1");
  EXPECT_EQ(p.Stats().Open, 0);
}

TEST(Pool, ExecSendsOneSimpleQueryAndParametersApart) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;

  ASSERT_TRUE(p.Exec("CREATE TABLE a (x text); INSERT INTO a VALUES ('1'); INSERT INTO a VALUES ('2')").has_value());
  EXPECT_EQ(db->Query("SELECT count(*) FROM a"), "2");
  for (const std::string empty : {"", " \n\t", "-- only a comment\n", "/* a comment */ ;"}) {
    auto done = p.Exec(empty);
    EXPECT_TRUE(done.has_value()) << "\"" << empty << "\": " << done.error().Text();
  }

  // The server stops at the first failing statement, and the whole text is one implicit transaction.
  auto failed = p.Exec("INSERT INTO a VALUES ('3'); SELECT * FROM missing; INSERT INTO a VALUES ('4')");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(failed.error().Code(), "42P01");
  EXPECT_EQ(db->Query("SELECT string_agg(x, ',' ORDER BY x) FROM a"), "1,2");

  auto matched = p.QueryInt64("SELECT count(*) FROM a WHERE x = $1", {"1'); DROP TABLE a; --"});
  ASSERT_TRUE(matched.has_value()) << matched.error().Text();
  EXPECT_EQ(*matched, 0);
  EXPECT_EQ(db->Query("SELECT count(*) FROM a"), "2");
}

TEST(Pool, QueryInt64ReadsTheSingleValueAsSigned64Bits) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  struct Case {
    std::string sql;
    std::vector<std::string> args;
    std::optional<std::int64_t> want;  // nullopt: an error
    std::string wantCode;
  };
  const Case kCases[] = {
      {"SELECT $1::bigint", {"9223372036854775807"}, INT64_MAX, ""},
      {"SELECT $1::bigint", {"-9223372036854775808"}, INT64_MIN, ""},
      {"SELECT $1::int + $2::int", {"40", "2"}, 42, ""},
      {"SELECT count(*) FROM pg_class WHERE relname = $1", {"no such relation"}, 0, ""},
      {"SELECT $1::int", {"x"}, std::nullopt, "22P02"},
      {"SELECT NULL::bigint", {}, std::nullopt, ""},
      {"SELECT 1 WHERE false", {}, std::nullopt, ""},
      {"SELECT 1, 2", {}, std::nullopt, ""},
      {"SELECT 'seven'", {}, std::nullopt, ""},
      {"SELECT 1.5", {}, std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto got = c.args.size() == 2   ? (*pool)->QueryInt64(c.sql, {c.args[0], c.args[1]})
               : c.args.size() == 1 ? (*pool)->QueryInt64(c.sql, {c.args[0]})
                                    : (*pool)->QueryInt64(c.sql, {});
    if (c.want.has_value()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Code(), c.wantCode) << got.error().Text();
    }
  }
}

TEST(Transaction, CommitsOrRollsBackOnItsOneConnection) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  ASSERT_TRUE((*pool)->Exec("CREATE TABLE t (v text, pid int DEFAULT pg_backend_pid())").has_value());
  struct Case {
    std::string name;
    std::function<errors::Result<>(Transaction&)> finish;  // after the insert of the case's name
    bool committed;
    std::optional<errors::Error> wantCause;
  };
  const Case kCases[] = {
      {"committed", [](Transaction& tx) { return tx.Commit(); }, true, std::nullopt},
      {"rolled back",
       [](Transaction& tx) -> errors::Result<> {
         tx.Rollback();
         return {};
       },
       false, std::nullopt},
      {"dropped without a commit", [](Transaction&) -> errors::Result<> { return {}; }, false, std::nullopt},
      {"commit after a failed statement",
       [](Transaction& tx) {
         auto failed = tx.Exec("SELECT 1/0");
         EXPECT_TRUE(!failed.has_value() && failed.error().Code() == "22012");
         return tx.Commit();
       },
       false, CommitRolledBack()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errors::Result<> finished;
    {
      auto tx = (*pool)->Begin();
      ASSERT_TRUE(tx.has_value()) << tx.error().Text();
      ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES ($1)", {c.name}).has_value());
      ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES ($1 || ' again')", {c.name}).has_value());
      // Uncommitted work is invisible to other sessions.
      EXPECT_EQ(db->Query(fmt::format("SELECT count(*) FROM t WHERE v LIKE '{}%'", c.name)), "0");
      finished = c.finish(*tx);
      if (finished.has_value() && c.committed) {
        EXPECT_FALSE(tx->Exec("SELECT 1").has_value()) << "a finished transaction takes no more statements";
      }
    }
    if (c.wantCause.has_value()) {
      ASSERT_FALSE(finished.has_value());
      EXPECT_TRUE(finished.error().Is(*c.wantCause)) << finished.error().Text();
    } else {
      EXPECT_TRUE(finished.has_value()) << finished.error().Text();
    }
    EXPECT_EQ(db->Query(fmt::format("SELECT count(*) || ' rows, ' || count(DISTINCT pid) || ' backend' FROM t "
                                    "WHERE v LIKE '{}%'",
                                    c.name)),
              c.committed ? "2 rows, 1 backend" : "0 rows, 0 backend");
    // Whatever the outcome, the connection went back idle and is reused.
    EXPECT_EQ((*pool)->Stats().Open, 1);
    EXPECT_EQ((*pool)->Stats().Idle, 1);
  }
}

TEST(Pool, HoldsAtMostTwentyOpenAndKeepsAtMostFiveIdle) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;

  std::vector<Transaction> held;
  for (int i = 0; i < 20; ++i) {
    auto tx = p.Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    held.push_back(std::move(*tx));
  }
  EXPECT_EQ(p.Stats().Open, 20);
  EXPECT_EQ(p.Stats().InUse, 20);
  EXPECT_EQ(backends(*db), 20);

  auto twentyFirst = std::async(std::launch::async, [&p] { return p.Begin(); });
  EXPECT_TRUE(eventually([&p] { return p.Stats().Waits == 1; }));
  EXPECT_EQ(twentyFirst.wait_for(200ms), std::future_status::timeout) << "the 21st caller did not wait";
  EXPECT_EQ(p.Stats().Open, 20);
  EXPECT_EQ(backends(*db), 20);

  ASSERT_TRUE(held.front().Commit().has_value());
  ASSERT_EQ(twentyFirst.wait_for(10s), std::future_status::ready) << "the 21st caller was not woken";
  auto tx = twentyFirst.get();
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  held.push_back(std::move(*tx));
  EXPECT_EQ(p.Stats().Open, 20);
  EXPECT_EQ(p.Stats().Waits, 1);

  // Released one by one, the connections beyond the fifth idle one are closed.
  while (!held.empty()) {
    held.pop_back();
    EXPECT_LE(p.Stats().Idle, 5);
  }
  EXPECT_EQ(p.Stats().Open, 5);
  EXPECT_EQ(p.Stats().Idle, 5);
  EXPECT_TRUE(eventually([&db] { return backends(*db) == 5; })) << backends(*db);
}

TEST(Pool, ClosesAConnectionItCannotReuse) {
  QUARN_FRESH_DATABASE(db);
  struct Case {
    std::string name;
    std::chrono::nanoseconds lifetime;
    std::function<void(Pool&)> spoil;
  };
  const Case kCases[] = {
      {"ended by the server", 30min,
       [](Pool& p) {
         auto killed = p.Exec("SELECT pg_terminate_backend(pg_backend_pid())");
         EXPECT_FALSE(killed.has_value());
       }},
      {"left inside a transaction", 30min, [](Pool& p) { EXPECT_TRUE(p.Exec("BEGIN").has_value()); }},
      {"left in a failed transaction", 30min, [](Pool& p) { EXPECT_FALSE(p.Exec("BEGIN; SELECT 1/0").has_value()); }},
      {"older than its lifetime", 300ms,
       [](Pool& p) {
         auto tx = p.Begin();
         ASSERT_TRUE(tx.has_value()) << tx.error().Text();
         std::this_thread::sleep_for(400ms);
         EXPECT_TRUE(tx->Commit().has_value());
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::Create(db->URL(), PoolLimits{.MaxLifetime = c.lifetime});
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    const std::int64_t before = backendPid(**pool);
    EXPECT_EQ((*pool)->Stats().Idle, 1);
    c.spoil(**pool);
    EXPECT_EQ((*pool)->Stats().Open, 0);
    EXPECT_EQ((*pool)->Stats().Idle, 0);
    EXPECT_NE(backendPid(**pool), before) << "the next call got the spoilt connection";
  }
}

TEST(Pool, ClosesIdleConnectionsWhenTheyReachTheirLifetime) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Pool::Create(db->URL(), PoolLimits{.MaxLifetime = 500ms});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  ASSERT_TRUE((*pool)->Ping().has_value());
  EXPECT_EQ((*pool)->Stats().Idle, 1);
  EXPECT_TRUE(eventually([&pool] { return (*pool)->Stats().Open == 0; }));
  EXPECT_TRUE(eventually([&db] { return backends(*db) == 0; })) << backends(*db);

  // The default lifetime keeps a connection for reuse well beyond that.
  auto lasting = Open(db->URL());
  ASSERT_TRUE(lasting.has_value()) << lasting.error().Text();
  const std::int64_t pid = backendPid(**lasting);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(backendPid(**lasting), pid);
}

TEST(Pool, CloseRefusesNewWorkAndClosesLentConnectionsOnReturn) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Pool::Create(db->URL(), PoolLimits{.MaxOpen = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  auto tx = p.Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  auto waiting = std::async(std::launch::async, [&p] { return p.Ping(); });
  ASSERT_TRUE(eventually([&p] { return p.Stats().Waits == 1; }));

  ASSERT_TRUE(p.Close().has_value());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "a waiting caller was not woken by Close";
  auto woken = waiting.get();
  ASSERT_FALSE(woken.has_value());
  EXPECT_TRUE(woken.error().Is(PoolClosed())) << woken.error().Text();
  auto refused = p.Exec("SELECT 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(PoolClosed())) << refused.error().Text();

  // The lent connection finishes its work and is closed as it comes back.
  EXPECT_EQ(p.Stats().Open, 1);
  EXPECT_TRUE(tx->Exec("SELECT 1").has_value());
  EXPECT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(p.Stats().Open, 0);
  EXPECT_TRUE(eventually([&db] { return backends(*db) == 0; })) << backends(*db);
  EXPECT_TRUE(p.Close().has_value());
}

// The test server demands a scram password over TCP from members of quarn_password_auth, so these
// connections succeed only when libpq really found and sent the password.
// PGREQUIREAUTH is a guarantee: a server that lets the client in without the authentication it names is refused,
// here a server that trusts the client, which asks for no password at all.
TEST(Open, RefusesAServerThatSkipsTheAuthenticationThatPGREQUIREAUTHDemands) {
  QUARN_FRESH_DATABASE(db);
  {
    const ScopedEnv env(std::map<std::string, std::string>{{"PGREQUIREAUTH", "password"}});
    auto pool = Open(db->URL());
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().Message(), "pinging database");
  }
  auto pool = Open(db->URL());
  EXPECT_TRUE(pool.has_value()) << pool.error().Text();
}

TEST(Open, FindsThePasswordWhereLibpqLooksForIt) {
  QUARN_FRESH_DATABASE(db);
  const std::string role = fmt::format("quarn_pw_{}", getpid());
  const std::string password = "s3cret pass";
  ASSERT_EQ(
      pgtest::AdminQuery(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}' IN ROLE quarn_password_auth", role, password)),
      "");
  struct DropRole {
    std::string role;
    ~DropRole() { pgtest::AdminQuery("DROP ROLE IF EXISTS " + role); }
  } dropRole{role};

  char tmpl[] = "/tmp/quarn_pool_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } removeDir{dir};
  const auto write = [&dir](const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), 0600);  // libpq ignores a password file that others may read
    return path;
  };
  const std::string passFile =
      write("pgpass", fmt::format("{}:{}:{}:{}:{}\n", db->Host(), db->Port(), db->Name(), role, password));
  const std::string wrongPassFile =
      write("pgpass.wrong", fmt::format("{}:{}:{}:{}:wrong\n", db->Host(), db->Port(), db->Name(), role));
  const std::string serviceFile =
      write("pg_service.conf", fmt::format("[quarn_test]\nhost={}\nport={}\ndbname={}\nuser={}\npassword={}\n",
                                           db->Host(), db->Port(), db->Name(), role, password));
  const std::string nowhere = dir + "/missing";
  const std::string url =
      fmt::format("postgres://{}@{}:{}/{}?sslmode=disable", role, db->Host(), db->Port(), db->Name());

  struct Case {
    std::string name, url, passFile, serviceFile, service, pgPassword;
    bool opens;
  };
  const Case kCases[] = {
      {"no password anywhere", url, nowhere, nowhere, "", "", false},
      {"password file", url, passFile, nowhere, "", "", true},
      {"wrong password in the file", url, wrongPassFile, nowhere, "", "", false},
      {"service named in keyword/value text", "service=quarn_test sslmode=disable", nowhere, serviceFile, "", "", true},
      {"service named by PGSERVICE", "sslmode=disable", nowhere, serviceFile, "quarn_test", "", true},
      {"PGPASSWORD", url, nowhere, nowhere, "", password, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv env({{"PGPASSFILE", c.passFile},
                         {"PGSERVICEFILE", c.serviceFile},
                         {"PGSERVICE", c.service},
                         {"PGPASSWORD", c.pgPassword}});
    auto pool = Open(c.url);
    if (c.opens) {
      ASSERT_TRUE(pool.has_value()) << pool.error().Text();
      auto asRole =
          (*pool)->QueryInt64("SELECT count(*) FROM pg_roles WHERE rolname = current_user AND rolname = $1", {role});
      ASSERT_TRUE(asRole.has_value()) << asRole.error().Text();
      EXPECT_EQ(*asRole, 1);
    } else {
      ASSERT_FALSE(pool.has_value());
      EXPECT_EQ(pool.error().Message(), "pinging database");
      EXPECT_NE(pool.error().Text().find("password"), std::string::npos) << pool.error().Text();
    }
  }
}

}  // namespace
}  // namespace quarn::database
