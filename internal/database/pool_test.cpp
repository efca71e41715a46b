#include "internal/database/pool.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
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

// What may go behind statements that have not ended in a pipeline, by the statement's first word.
TEST(Pipelinable, QueriesAndChangesOfRowsOnlyByTheirFirstWord) {
  const struct {
    std::string_view sql;
    bool pipelinable;
  } cases[] = {
      {"SELECT 1", true},
      {"select id FROM t", true},
      {"Insert INTO t VALUES ($1)", true},
      {"UPDATE t SET a = 1", true},
      {"delete FROM t", true},
      {"MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", true},
      {"WITH x AS (DELETE FROM t RETURNING *) SELECT count(*) FROM x", true},
      {"VALUES(1)", true},
      {"TABLE t", true},
      {" \t\r\n-- a comment\n  SELECT 1", true},
      {"/* outer /* nested */ still a comment */ SELECT 1", true},
      {"BEGIN", false},
      {"START TRANSACTION", false},
      {"/* SELECT */ BEGIN", false},
      {"-- SELECT\nCOMMIT", false},
      {"COPY t FROM STDIN", false},
      {"VACUUM", false},
      {"SET statement_timeout = 0", false},
      {"CALL p()", false},
      {"DO $$ BEGIN END $$", false},
      {"(SELECT 1)", false},
      {"selection", false},
      {"select_all()", false},
      {"select$1", false},
      {"SELECT\xc3\xa9", false},
      {"/* never closed SELECT 1", false},
      {"-- only a comment", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pipelinable(c.sql), c.pipelinable) << c.sql;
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
      {"keyword string",
       " \t\"\\'=", [](const std::string& pw) { return "host=127.0.0.1 user=quarn password=" + pw + " dbname=quarn"; }},
      {"keyword string, last", " \t\"\\'=", [](const std::string& pw) { return "host=127.0.0.1 password=" + pw; }},
      {"keyword string, quoted",
       " \t\"\\'=", [&quoted](const std::string& pw) { return "password='" + quoted(pw) + "' host=127.0.0.1"; }},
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
      {"keyword string, quoted in part",
       " \t\"\\'=", [](const std::string& pw) { return "password='Kqv'" + pw + " host=127.0.0.1"; }},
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
          for (int k = std::uniform_int_distribution<int>(1, 2)(random); k > 0; --k)
            pw.push_back(pick(form.delimiters));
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

// Each kind of parameter reaches the server as the value it holds, in a text that every type it may be bound
// to accepts, or is refused before anything is sent.
TEST(Pool, ParametersReachTheServerWithTheirExactValue) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  const std::string longer = "abcdef";
  const std::string withNul("a\0b", 3);
  struct Case {
    std::string name, type;  // bound as $2::type, shown as text
    Arg arg;
    std::string want;  // the server's text, "NULL", or the error's text
  };
  const Case kCases[] = {
      {"the least int64", "bigint", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"the largest uint64", "numeric", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"the least denormal double", "float8", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"negative zero", "float8", -0.0, "-0"},
      {"infinity as numeric", "numeric", std::numeric_limits<double>::infinity(), "Infinity"},
      {"minus infinity", "float8", -std::numeric_limits<double>::infinity(), "-Infinity"},
      {"NaN", "float8", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      // What 0.0 / 0.0 gives on x86-64.
      {"NaN with its sign bit set", "numeric", std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0), "NaN"},
      {"false", "bool", false, "false"},
      {"part of a longer text", "text", std::string_view(longer).substr(0, 3), "abc"},
      {"NULL", "int", std::optional<int>(), "NULL"},
      {"a NUL byte", "text", withNul, "parameter $2 holds a NUL byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto row = (*pool)->QueryRow(fmt::format("SELECT $1::int, $2::{}::text", c.type), {1, c.arg});
    const std::string got = !row ? row.error().Text() : std::string(row->Value(1).value_or("NULL"));
    EXPECT_EQ(got, c.want);
  }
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

TEST(Pool, QueryReturnsColumnNamesAndEachValueAsTextOrNull) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec("CREATE TABLE t (id int PRIMARY KEY, name text)").has_value());

  // Each kind of parameter, bound apart from the text: a quote in it stays data.
  const std::string name = "O'Brien\"; DROP TABLE t; --";
  const std::optional<std::int64_t> none;
  for (const auto& [id, value] : std::vector<std::pair<int, Arg>>{{1, name}, {2, none}, {3, std::string_view("é😀")}}) {
    auto inserted = p.Query("INSERT INTO t VALUES ($1, $2)", {id, value});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
    EXPECT_EQ(inserted->RowsAffected(), 1);
    EXPECT_EQ(inserted->Columns(), 0);
  }
  auto rows = p.Query(
      "SELECT id, name AS label, $1::bigint AS big, $2::float8 AS x, $3::bool AS b FROM t "
      "WHERE id <= $4 ORDER BY id",
      {std::int64_t{-9'000'000'000}, 0.1, true, 3u});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->Columns(), 5);
  std::vector<std::string_view> names;
  for (int c = 0; c < rows->Columns(); ++c) names.push_back(rows->ColumnName(c));
  EXPECT_EQ(names, (std::vector<std::string_view>{"id", "label", "big", "x", "b"}));
  ASSERT_EQ(rows->Size(), 3);
  EXPECT_EQ(rows->RowsAffected(), 3);

  std::vector<std::string> seen;
  for (const Row& row : *rows) {
    const std::optional<std::string_view> label = row.Value(1);
    seen.push_back(fmt::format("{}|{}|{}|{}|{}", *row.Value(0), label ? *label : "NULL", *row.Value(2), *row.Value(3),
                               *row.Value(4)));
    EXPECT_EQ(row.IsNull(1), !label.has_value());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1|" + name + "|-9000000000|0.1|t", "2|NULL|-9000000000|0.1|t",
                                            "3|é😀|-9000000000|0.1|t"}));
  EXPECT_EQ(db->Query("SELECT count(*) FROM t"), "3");

  // The names are known without a row; a DELETE counts what it removed.
  auto empty = p.Query("SELECT id, name FROM t WHERE id = $1", {42});
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->Empty());
  EXPECT_EQ(empty->ColumnName(1), "name");
  auto deleted = p.Query("DELETE FROM t WHERE id >= $1", {2});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  EXPECT_EQ(deleted->RowsAffected(), 2);

  // Parameters built at run time.
  const std::vector<Arg> many = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  std::string sql = "SELECT 0";
  for (std::size_t i = 1; i <= many.size(); ++i) sql += fmt::format(" + ${}::int", i);
  auto sum = p.QueryRow(sql, std::span<const Arg>(many));
  ASSERT_TRUE(sum.has_value()) << sum.error().Text();
  EXPECT_EQ(sum->Int64(0).value_or(-1), 210);
}

TEST(Row, TypedReadsConvertTheTextOrNameTheColumnAndTheText) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  enum class Read { kInt64, kInt32, kDouble, kBool, kText };
  struct Case {
    std::string expr;  // selected AS v
    Read read;
    std::string want;  // the value read, formatted; or the error's text after "reading column 0 (\"v\"): "
    bool fails;
  };
  const Case kCases[] = {
      {"9223372036854775807::bigint", Read::kInt64, "9223372036854775807", false},
      {"(-9223372036854775807 - 1)::bigint", Read::kInt64, "-9223372036854775808", false},
      {"'+42'::text", Read::kInt64, "42", false},
      {"9223372036854775808::numeric", Read::kInt64, "\"9223372036854775808\" is out of range for a 64-bit integer",
       true},
      {"'12abc'::text", Read::kInt64, "\"12abc\" is not a 64-bit integer", true},
      {"' 12'::text", Read::kInt64, "\" 12\" is not a 64-bit integer", true},
      {"1.5", Read::kInt64, "\"1.5\" is not a 64-bit integer", true},
      {"''::text", Read::kInt64, "\"\" is not a 64-bit integer", true},
      {"NULL::bigint", Read::kInt64, "NULL where a 64-bit integer was expected", true},
      {"2147483647", Read::kInt32, "2147483647", false},
      {"3000000000::bigint", Read::kInt32, "\"3000000000\" is out of range for a 32-bit integer", true},
      {"0.1::float8", Read::kDouble, "0.1", false},
      {"-1.5e300::float8", Read::kDouble, "-1.5e+300", false},
      {"'NaN'::float8", Read::kDouble, "nan", false},
      {"'Infinity'::float8", Read::kDouble, "inf", false},
      {"'-Infinity'::float8", Read::kDouble, "-inf", false},
      {"12345678901234567890.5::numeric", Read::kDouble, "1.2345678901234567e+19", false},
      {"('1e400')::numeric", Read::kDouble, "\"1", true},  // out of range; the text is cut in the message
      {"'one'::text", Read::kDouble, "\"one\" is not a double", true},
      {"NULL::float8", Read::kDouble, "NULL where a number was expected", true},
      {"true", Read::kBool, "true", false},
      {"false", Read::kBool, "false", false},
      {"'t'::text", Read::kBool, "true", false},
      {"'f'::text", Read::kBool, "false", false},
      {"'TRUE'::text", Read::kBool, "true", false},
      {"0", Read::kBool, "false", false},
      {"'yes'::text", Read::kBool, "\"yes\" is not a boolean", true},
      {"NULL::bool", Read::kBool, "NULL where a boolean was expected", true},
      {"'x'::text", Read::kText, "x", false},
      {"''::text", Read::kText, "", false},
      {"42", Read::kText, "42", false},
      {"NULL::text", Read::kText, "NULL where a text was expected", true},
      {"repeat('9', 100)", Read::kInt64,
       "\"9999999999999999999999999999999999999999999999999999999999999999\"... (100 bytes) is out of range for a "
       "64-bit integer",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto row = (*pool)->QueryRow("SELECT " + c.expr + " AS v");
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    const auto shown = [](const auto& read) -> std::string {
      if (!read) return read.error().Text();
      return fmt::format("{}", *read);
    };
    std::string got;
    bool failed = false;
    switch (c.read) {
      case Read::kInt64:
        got = shown(row->Int64(0)), failed = !row->Int64(0);
        break;
      case Read::kInt32:
        got = shown(row->Int32(0)), failed = !row->Int32(0);
        break;
      case Read::kDouble:
        got = shown(row->Double(0)), failed = !row->Double(0);
        break;
      case Read::kBool:
        got = shown(row->Bool(0)), failed = !row->Bool(0);
        break;
      case Read::kText:
        got = shown(row->Text(0)), failed = !row->Text(0);
        break;
    }
    EXPECT_EQ(failed, c.fails) << got;
    if (c.fails) {
      const std::string prefix = "reading column 0 (\"v\"): ";
      EXPECT_TRUE(got.starts_with(prefix + c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  // A column that does not exist.
  auto row = (*pool)->QueryRow("SELECT 1 AS a");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  for (const int column : {1, -1}) {
    auto missing = row->Int64(column);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), fmt::format("reading column {}: the result has 1 column(s)", column));
    EXPECT_TRUE(row->IsNull(column));
    EXPECT_EQ(row->ColumnName(column), "");
  }
}

TEST(Pool, QueryRowReturnsTheFirstRowOrNoRows) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  auto first = (*pool)->QueryRow("SELECT g, 'n' || g FROM generate_series($1::int, 5) g", {3});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Int64(0).value_or(-1), 3);
  EXPECT_EQ(first->Text(1).value_or("?"), "n3");
  // The row stays readable after being moved, and after the pool has gone.
  SingleRow moved = std::move(*first);
  pool->reset();
  EXPECT_EQ(moved.Text(1).value_or("?"), "n3");

  auto again = Open(db->URL());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto none = (*again)->QueryRow("SELECT 1 WHERE $1::bool", {false});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(NoRows())) << none.error().Text();
  auto failed = (*again)->QueryRow("SELECT 1/$1::int", {0});
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().Is(NoRows()));
  EXPECT_EQ(SqlState(failed.error()), "22012");
}

TEST(Pool, AUniqueViolationIsRecognisedByItsSqlState) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec("CREATE TABLE tenants (id bigserial PRIMARY KEY, name text UNIQUE NOT NULL)").has_value());
  auto made = p.QueryRow("INSERT INTO tenants (name) VALUES ($1) RETURNING id", {"acme"});
  ASSERT_TRUE(made.has_value()) << made.error().Text();

  auto twice = p.QueryRow("INSERT INTO tenants (name) VALUES ($1) RETURNING id", {"acme"});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(SqlState(twice.error()), kUniqueViolation) << twice.error().Text();
  // Wrapped by a caller's context, it is still found.
  EXPECT_EQ(SqlState(errors::Error("creating tenant", twice.error())), kUniqueViolation);

  errors::Result<> inTx = p.InTransaction([](Transaction& tx) -> errors::Result<> {
    auto inserted = tx.Query("INSERT INTO tenants (name) VALUES ($1)", {"acme"});
    if (!inserted) return std::unexpected(std::move(inserted).error());
    return {};
  });
  ASSERT_FALSE(inTx.has_value());
  EXPECT_EQ(SqlState(inTx.error()), kUniqueViolation) << inTx.error().Text();
  EXPECT_EQ(SqlState(PoolClosed()), "");
  EXPECT_EQ(db->Query("SELECT count(*) FROM tenants"), "1");
}

TEST(Transaction, InTransactionCommitsWhatSucceedsAndRollsBackOnAnError) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec("CREATE TABLE t (n int PRIMARY KEY)").has_value());
  const errors::Error mine("the caller's own failure");
  struct Case {
    std::string name;
    std::function<errors::Result<>(Transaction&)> work;  // after inserting 1 and reading it back
    std::string left;                                    // the rows after it
    std::optional<std::string> wantCode;                 // the error's SQLSTATE, "" for the caller's error
  };
  const Case kCases[] = {
      {"success", [](Transaction&) -> errors::Result<> { return {}; }, "1", std::nullopt},
      {"the caller's error",
       [&mine](Transaction&) -> errors::Result<> { return std::unexpected(errors::Error("updating", mine)); }, "", ""},
      {"a failed statement",
       [](Transaction& tx) -> errors::Result<> {
         auto dup = tx.Query("INSERT INTO t VALUES ($1)", {1});
         if (!dup) return std::unexpected(std::move(dup).error());
         return {};
       },
       "", "23505"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p.Exec("TRUNCATE t").has_value());
    const errors::Result<> done = p.InTransaction([&c](Transaction& tx) -> errors::Result<> {
      if (auto inserted = tx.Query("INSERT INTO t VALUES ($1)", {1}); !inserted)
        return std::unexpected(inserted.error());
      // The transaction sees its own uncommitted row.
      auto seen = tx.QueryRow("SELECT count(*) FROM t WHERE n = $1", {1});
      if (!seen) return std::unexpected(seen.error());
      EXPECT_EQ(seen->Int64(0).value_or(-1), 1);
      return c.work(tx);
    });
    if (c.wantCode) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(SqlState(done.error()), *c.wantCode) << done.error().Text();
      if (c.wantCode->empty()) {
        EXPECT_TRUE(done.error().Is(mine));
      }
    } else {
      EXPECT_TRUE(done.has_value()) << done.error().Text();
    }
    EXPECT_EQ(db->Query("SELECT coalesce(string_agg(n::text, ','), '') FROM t"), c.left);
    EXPECT_EQ(p.Stats().Open, 1);
    EXPECT_EQ(p.Stats().Idle, 1);
  }
}

// Whether a statement with the given text is running on the server.
bool running(const pgtest::TestDatabase& db, const std::string& sql) {
  return db.Query(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE query = '{}' AND state = 'active'", sql)) !=
         "0";
}

TEST(Pool, ADeadlineCancelsTheStatementOnTheServerAndTheConnectionStaysUsable) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Pool::Create(db->URL(), PoolLimits{.MaxOpen = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec("CREATE TABLE t (n int)").has_value());
  const std::int64_t pid = backendPid(p);
  const std::string slow = "SELECT pg_sleep($1::float8) -- slow";

  const auto started = std::chrono::steady_clock::now();
  auto cancelled = p.Query(started + 200ms, slow, {30});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(DeadlineExceeded())) << cancelled.error().Text();
  EXPECT_EQ(cancelled.error().Text(), "the statement was cancelled on the server: the call's time limit passed");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 20s);
  // Gone from the server by the time the call returns, and its connection is the next call's.
  EXPECT_FALSE(running(*db, slow));
  EXPECT_EQ(p.Stats().Open, 1);
  EXPECT_EQ(backendPid(p), pid);

  // A deadline that does not pass changes nothing; one already passed sends nothing.
  auto inTime = p.QueryRow(std::chrono::steady_clock::now() + 30s, "SELECT $1::int", {7});
  ASSERT_TRUE(inTime.has_value()) << inTime.error().Text();
  EXPECT_EQ(inTime->Int64(0).value_or(-1), 7);
  auto late = p.Query(std::chrono::steady_clock::now() - 1ms, "INSERT INTO t VALUES ($1)", {1});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(DeadlineExceeded()));
  EXPECT_EQ(db->Query("SELECT count(*) FROM t"), "0");

  // In a transaction the cancelled statement fails the transaction, which then rolls back.
  {
    auto tx = p.Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    ASSERT_TRUE(tx->Query("INSERT INTO t VALUES ($1)", {1}).has_value());
    auto inTx = tx->Query(std::chrono::steady_clock::now() + 200ms, slow, {30});
    ASSERT_FALSE(inTx.has_value());
    EXPECT_TRUE(inTx.error().Is(DeadlineExceeded())) << inTx.error().Text();
    EXPECT_FALSE(running(*db, slow));
    auto committed = tx->Commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().Is(CommitRolledBack())) << committed.error().Text();
  }
  EXPECT_EQ(db->Query("SELECT count(*) FROM t"), "0");
  EXPECT_EQ(backendPid(p), pid);

  // Waiting for a connection counts against the deadline too.
  {
    auto held = p.Begin();
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    const auto waitStart = std::chrono::steady_clock::now();
    auto waited = p.QueryRow(waitStart + 100ms, "SELECT 1");
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(waited.error().Is(DeadlineExceeded())) << waited.error().Text();
    EXPECT_EQ(waited.error().Message(), "waiting for a connection");
    EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 100ms);
    EXPECT_EQ(p.Stats().Waits, 1);
  }
  // Without a deadline nothing is limited: the open and the ping of the start, or a long statement.
  auto unlimited = p.QueryRow("SELECT true FROM pg_sleep(0.3)");
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error().Text();
  EXPECT_EQ(unlimited->Bool(0).value_or(false), true);
}

// The deadline passes after the statement's result has arrived but before the server has finished the
// statement (here its commit, held up by a deferred trigger that lets the cancel go by): the statement's own
// outcome is what the call returns, and the connection, which the cancel may still reach, is closed.
TEST(Pool, AStatementThatEndsOnItsOwnAfterItsDeadlineKeepsItsOutcome) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Pool::Create(db->URL(), PoolLimits{.MaxOpen = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  // The notice goes out at once, and with it the insert's completion that the server had held back.
  ASSERT_TRUE(p.Exec(R"(
    CREATE TABLE t (n int);
    CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      RAISE NOTICE 'committing';
      BEGIN
        PERFORM pg_sleep(60);
      EXCEPTION WHEN query_canceled THEN
        NULL;
      END;
      RETURN NULL;
    END $$;
    CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED
      FOR EACH ROW EXECUTE FUNCTION slow_commit())")
                  .has_value());
  const std::int64_t pid = backendPid(p);

  const auto started = std::chrono::steady_clock::now();
  auto inserted = p.QueryRow(started + 1s, "INSERT INTO t VALUES ($1) RETURNING n", {7});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(inserted.has_value()) << "error: \"" << inserted.error().Text() << "\"";
  EXPECT_EQ(inserted->Int64(0).value_or(-1), 7);
  EXPECT_EQ(db->Query("SELECT count(*) FROM t"), "1");
  // Ended by the cancel, not by the trigger's own minute.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(p.Stats().Open, 0);
  EXPECT_NE(backendPid(p), pid);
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

// A loopback relay to the test server for one client connection, which can stop reading what the client sends
// (as a network that stalls, or a pooler with no server for the client, does) while still passing the answers.
class StallingRelay {
 public:
  StallingRelay(const std::string& host, const std::string& port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listening: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, host.c_str(), &server.sin_addr);
    relay_ = std::thread([this, server] { run(server); });
  }
  ~StallingRelay() { Close(); }
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  int Port() const { return port_; }
  void Stall() { stalled_ = true; }
  // Ends the relay and both its connections, which fails whatever the client still waits for.
  void Close() {
    if (!relay_.joinable()) return;
    stopped_ = true;
    // Wakes an accept still waiting for a client that never came.
    ::shutdown(listener_, SHUT_RDWR);
    relay_.join();
    ::close(listener_);
  }

 private:
  void run(sockaddr_in server) {
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int upstream = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(upstream, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      ADD_FAILURE() << "relaying: " << std::strerror(errno);
    }
    char buf[1 << 16];
    while (!stopped_) {
      pollfd fds[2] = {{client, static_cast<short>(stalled_ ? 0 : POLLIN), 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      const auto pass = [&buf](int from, int to) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        return n > 0 && ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      };
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0 && !pass(client, upstream)) break;
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && !pass(upstream, client)) break;
    }
    ::close(client);
    ::close(upstream);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_ = false, stopped_ = false;
  std::thread relay_;
};

// A statement that the server does not read (here one of 64 MiB, far beyond what the sockets hold) ends at
// its deadline too; it has gone out in part, so its connection is closed.
TEST(Pool, ADeadlineBoundsSendingAStatementThatIsNotRead) {
  QUARN_FRESH_DATABASE(db);
  StallingRelay relay(db->Host(), db->Port());
  auto pool = Pool::Create(fmt::format("postgres://postgres@127.0.0.1:{}/{}?sslmode=disable", relay.Port(), db->Name()),
                           PoolLimits{.MaxOpen = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  ASSERT_TRUE(p.QueryRow("SELECT 1").has_value());
  relay.Stall();

  const std::string big(64 << 20, 'x');
  const auto started = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return p.QueryRow(started + 1s, "SELECT length($1)", {big}); });
  const bool ended = call.wait_for(20s) == std::future_status::ready;
  // Ends a call still stuck in the sending as well.
  relay.Close();
  const auto row = call.get();
  EXPECT_TRUE(ended) << "the call outlived its deadline by 20 s";
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(row.error().Is(DeadlineExceeded())) << row.error().Text();
  EXPECT_EQ(p.Stats().Open, 0);
}

// A listening socket that never accepts: the kernel completes the handshake, and nothing ever answers libpq.
TEST(Pool, ADeadlineBoundsOpeningAConnectionToAServerThatNeverAnswers) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(listen(fd, 16), 0) << std::strerror(errno);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string url = fmt::format("postgres://postgres@127.0.0.1:{}/silent?sslmode=disable", ntohs(addr.sin_port));
  struct Case {
    std::string name, url;
    std::chrono::milliseconds limit, atLeast;
    bool deadline;  // whether the deadline, not connect_timeout, ends it
  };
  const Case kCases[] = {
      {"the deadline", url, 300ms, 300ms, true},
      {"a shorter connect_timeout", url + "&connect_timeout=2", 60s, 2s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::Create(c.url, PoolLimits{});
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    const auto started = std::chrono::steady_clock::now();
    auto row = (*pool)->QueryRow(started + c.limit, "SELECT 1");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().Is(DeadlineExceeded()), c.deadline) << row.error().Text();
    EXPECT_EQ(row.error().Text(), c.deadline ? "connecting: the call's time limit passed" : "timeout expired");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atLeast + 20s);
    EXPECT_EQ((*pool)->Stats().Open, 0);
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

// Callers that wait for a connection are served in the order they came, each released connection going to the
// one that has waited longest.
TEST(Pool, HandsReleasedConnectionsToWaitersInTheOrderTheyCame) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Pool::Create(db->URL(), PoolLimits{.MaxOpen = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  auto held = p.Begin();
  ASSERT_TRUE(held.has_value()) << held.error().Text();

  constexpr int kWaiters = 5;
  std::mutex mu;
  std::vector<int> served;
  std::vector<std::future<errors::Result<>>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&p, &mu, &served, i]() -> errors::Result<> {
      auto tx = p.Begin();
      if (!tx) return std::unexpected(std::move(tx).error());
      {
        const std::lock_guard lock(mu);
        served.push_back(i);
      }
      return tx->Commit();
    }));
    // Counted as it starts to wait, so the next one comes after it.
    ASSERT_TRUE(eventually([&p, i] { return p.Stats().Waits == i + 1; }));
  }
  ASSERT_TRUE(held->Commit().has_value());
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "a waiter was not woken";
    const auto done = waiter.get();
    EXPECT_TRUE(done.has_value()) << done.error().Text();
  }
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(p.Stats().Waits, kWaiters);
  EXPECT_EQ(p.Stats().Open, 1);
}

// A waiter whose deadline passes as a connection comes back either takes it or leaves it, and the wake-up, to
// the waiter behind it: the connection is never lost between the two.
TEST(Pool, AWaiterGivingUpAtItsDeadlineLeavesTheReleaseToTheNext) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Pool::Create(db->URL(), PoolLimits{.MaxOpen = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  // Releases around the first waiter's deadline, from a little before to a little after it.
  for (const auto offset : {-4ms, -2ms, -1ms, 0ms, 0ms, 0ms, 1ms, 2ms, 4ms}) {
    SCOPED_TRACE(offset.count());
    const std::int64_t waitsBefore = p.Stats().Waits;
    auto held = p.Begin();
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    const Deadline deadline = std::chrono::steady_clock::now() + 300ms;
    auto first = std::async(std::launch::async, [&p, deadline] { return p.Query(deadline, "SELECT 1"); });
    ASSERT_TRUE(eventually([&] { return p.Stats().Waits == waitsBefore + 1; }));
    auto next = std::async(std::launch::async, [&p]() -> errors::Result<> {
      auto tx = p.Begin();
      if (!tx) return std::unexpected(std::move(tx).error());
      return tx->Commit();
    });
    ASSERT_TRUE(eventually([&] { return p.Stats().Waits == waitsBefore + 2; }));

    std::this_thread::sleep_until(deadline + offset);
    ASSERT_TRUE(held->Commit().has_value());
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the release was lost to the waiter that gave up";
    const auto done = next.get();
    EXPECT_TRUE(done.has_value()) << done.error().Text();
    const auto firstDone = first.get();
    if (!firstDone) {
      EXPECT_TRUE(firstDone.error().Is(DeadlineExceeded())) << firstDone.error().Text();
    }
    EXPECT_EQ(p.Stats().Open, 1);
    EXPECT_EQ(p.Stats().InUse, 0);
  }
}

// Connections returned while callers wait go to them, whatever the idle limit: with one idle connection
// allowed, eight returned at once to eight waiting callers are used by them, and none is closed and opened anew.
TEST(Pool, ConnectionsReturnedToWaitingCallersAreNotClosedAtTheIdleLimit) {
  QUARN_FRESH_DATABASE(db);
  constexpr int kConns = 8;
  auto pool = Pool::Create(db->URL(), PoolLimits{.MaxOpen = kConns, .MaxIdle = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  std::vector<Transaction> held;
  std::set<std::int64_t> pids;
  for (int i = 0; i < kConns; ++i) {
    auto tx = p.Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    auto pid = tx->QueryRow("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid.has_value()) << pid.error().Text();
    pids.insert(*pid->Int64(0));
    held.push_back(std::move(*tx));
  }
  std::vector<std::future<errors::Result<std::int64_t>>> waiters;
  for (int i = 0; i < kConns; ++i) {
    waiters.push_back(std::async(std::launch::async, [&p] { return p.QueryInt64("SELECT pg_backend_pid()", {}); }));
  }
  ASSERT_TRUE(eventually([&p] { return p.Stats().Waits == kConns; }));
  for (Transaction& tx : held) ASSERT_TRUE(tx.Commit().has_value());
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    const auto pid = waiter.get();
    ASSERT_TRUE(pid.has_value()) << pid.error().Text();
    EXPECT_TRUE(pids.contains(*pid)) << "a waiter got a new connection: " << *pid;
  }
}

// Closing the pool wakes every caller waiting for a connection, not only the first.
TEST(Pool, CloseWakesEveryWaiter) {
  QUARN_FRESH_DATABASE(db);
  auto pool = Pool::Create(db->URL(), PoolLimits{.MaxOpen = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  auto held = p.Begin();
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  constexpr int kWaiters = 3;
  std::vector<std::future<errors::Result<>>> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.push_back(std::async(std::launch::async, [&p] { return p.Ping(); }));
  ASSERT_TRUE(eventually([&p] { return p.Stats().Waits == kWaiters; }));

  ASSERT_TRUE(p.Close().has_value());
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "a waiting caller was not woken by Close";
    const auto woken = waiter.get();
    ASSERT_FALSE(woken.has_value());
    EXPECT_TRUE(woken.error().Is(PoolClosed())) << woken.error().Text();
  }
  held->Rollback();
  EXPECT_EQ(p.Stats().Open, 0);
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
