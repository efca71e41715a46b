/*
 * The tests point standard error at a temporary file, log through the public functions and check
 * the text that comes back; the death test instead matches what a child process wrote. Reading a
 * capture ends it, so all logging has to be finished first. TZ is state of the whole process, so a
 * test that depends on the zone sets it and calls tzset before it logs.
 */
#include "internal/logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/logging/testing.h"

namespace quarn::logging {
namespace {

TEST(Log, LineIsLocalDateTimeBlankMessageNewline) {
  setenv("TZ", "UTC", 1);
  tzset();
  CapturedStderr captured;
  // The logger reads the realtime clock; time() may lag it by a tick, so the window is read from it too.
  const auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  const time_t before = now();
  Info("Database connection opened successfully");
  const time_t after = now();
  const std::string out = captured.Text();

  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)\n)"))) << out;
  EXPECT_EQ(m[7].str(), "Database connection opened successfully");
  tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, which matches the zone set above. Both bounds are whole
  // seconds like the logged time, so equality is allowed at either end.
  const time_t logged = timegm(&t);
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

TEST(Log, UsesTheLocalTimeZone) {
  // Fourteen hours east of UTC, the local date differs from UTC's for most of the day; the hour always does.
  setenv("TZ", "UTC", 1);
  tzset();
  CapturedStderr utc;
  Info("x");
  const std::string utcLine = utc.Text();
  // POSIX offsets count westward, so -14 lies east of UTC; the angle brackets allow a zone name
  // made of a sign and digits.
  setenv("TZ", "<+14>-14", 1);
  tzset();
  CapturedStderr east;
  Info("x");
  const std::string eastLine = east.Text();
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_GE(utcLine.size(), 19u);
  ASSERT_GE(eastLine.size(), 19u);
  // The date and its blank fill positions 0 to 10, so the hour starts at 11. With 20 in UTC, (20 +
  // 14) % 24 gives 10.
  const int utcHour = std::stoi(utcLine.substr(11, 2));
  const int eastHour = std::stoi(eastLine.substr(11, 2));
  EXPECT_EQ((utcHour + 14) % 24, eastHour) << utcLine << eastLine;
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 16;
  constexpr int kLines = 300;
  CapturedStderr captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Longer than a pipe's atomic write size, so a line written in pieces would show.
      const std::string body(6000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Info(body);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = captured.Text();

  std::map<char, int> counts;
  std::istringstream lines(out);
  std::string line;
  int total = 0;
  while (std::getline(lines, line)) {
    ++total;
    ASSERT_GT(line.size(), 20u);
    const std::string body = line.substr(20);
    const char c = body.front();
    // The letter tells which thread wrote the line and so its length: 'c' is thread 2, with 6002
    // bytes.
    ASSERT_EQ(body.size(), static_cast<size_t>(6000 + (c - 'a'))) << "line " << total << " is not whole";
    ASSERT_EQ(body.find_first_not_of(c), std::string::npos) << "line " << total << " mixes two messages";
    ++counts[c];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (const auto& [c, n] : counts) EXPECT_EQ(n, kLines) << c;
}

TEST(LogDeathTest, FatalWritesItsLineAndExitsOneWithoutCleanup) {
  // The child runs the test binary afresh instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("cleanup ran\n", stderr); });
        Fatal("Running migrations: boom");
      },
      testing::ExitedWithCode(1), R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Running migrations: boom
$)");
}

}  // namespace
}  // namespace quarn::logging
