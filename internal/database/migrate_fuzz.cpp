// Drives parseMigration with arbitrary file names and contents and checks the rules that hold for every
// input: no marker line reaches the SQL, the SQL is made of the content's own lines in their order, and the
// version and description are the pieces of the name around its first two "_".
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/database/detail.h"

namespace {

constexpr std::string_view kUpMarker = "-- +goose Up";
constexpr std::string_view kDownMarker = "-- +goose Down";

[[noreturn]] void fail(const char* rule) {
  std::fprintf(stderr, "parseMigration broke a rule: %s\n", rule);
  std::abort();
}

void check(bool holds, const char* rule) {
  if (!holds) fail(rule);
}

// Every line of sql is a line of content, in the same order, and the text is whole lines only.
bool linesComeFromContent(std::string_view sql, std::string_view content) {
  std::size_t from = 0;  // start of the next content line not yet matched
  while (!sql.empty()) {
    const std::size_t end = sql.find('\n');
    if (end == std::string_view::npos) return false;
    const std::string_view line = sql.substr(0, end);
    sql.remove_prefix(end + 1);
    for (;;) {
      if (from > content.size()) return false;
      const std::size_t lineEnd = std::min(content.find('\n', from), content.size());
      const std::string_view candidate = content.substr(from, lineEnd - from);
      from = lineEnd + 1;
      if (candidate == line) break;
    }
  }
  return true;
}

// Whether escaped, read as escapeName writes it (a backslash before "n", "r", "t" or "xHH" stands for the byte;
// any other backslash for itself), gives name.
bool unescaped(std::string_view escaped, std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    const unsigned char next = i + 1 < escaped.size() ? static_cast<unsigned char>(escaped[i + 1]) : 0;
    const bool control = out.size() < name.size() &&
                         (static_cast<unsigned char>(name[out.size()]) < 0x20 || name[out.size()] == 0x7f);
    if (c == '\\' && control) {
      if (next == 'n' || next == 'r' || next == 't') {
        out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : '\t');
        i += 1;
        continue;
      }
      if (next == 'x' && i + 3 < escaped.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(escaped.substr(i + 2, 2)), nullptr, 16)));
        i += 3;
        continue;
      }
    }
    out.push_back(c);
  }
  return out == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string filename = input.ConsumeRandomLengthString(256);
  const std::string content = input.ConsumeRemainingBytesAsString();

  const quarn::database::Migration m = quarn::database::parseMigration(content, filename);

  check(m.SQL.find(kUpMarker) == std::string::npos, "an Up marker survived into the SQL");
  check(m.SQL.find(kDownMarker) == std::string::npos, "a Down marker survived into the SQL");
  check(linesComeFromContent(m.SQL, content), "the SQL holds a line that is not a line of the content");

  check(m.Version.find('_') == std::string::npos, "the version holds a \"_\"");
  check(m.Description.find('_') == std::string::npos, "the description holds a \"_\"");
  check(std::string_view(filename).starts_with(m.Version), "the file name does not start with the version");
  const std::size_t underscore = filename.find('_');
  if (underscore == std::string::npos) {
    check(m.Version.empty() && m.Description.empty(), "a name without \"_\" gave a version or description");
  } else {
    check(m.Version.size() == underscore, "the version is not the whole text before the first \"_\"");
    const std::string_view rest = std::string_view(filename).substr(underscore + 1);
    check(rest.starts_with(m.Description), "the description does not follow the first \"_\"");
    const std::string_view after = rest.substr(m.Description.size());
    check(after.empty() || after == ".sql" || after.starts_with('_'),
          "the description stops before the second \"_\" or the \".sql\" ending");
  }

  // A name in a log line: no control byte is left, and the escapes read back to the name byte for byte.
  const std::string escaped = quarn::database::escapeName(filename);
  check(std::none_of(escaped.begin(), escaped.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
        "an escaped name holds a control byte");
  check(unescaped(escaped, filename), "an escaped name does not read back to the name");
  return 0;
}
