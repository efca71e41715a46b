// Keeps the database password (and the client key's passphrase) out of libpq's messages about a connection string,
// which quote parts of it.
#include <libpq-fe.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/database/detail.h"

namespace quarn::database {
namespace {

constexpr std::string_view kRedacted = "xxxxx";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool equalsIgnoringCase(std::string_view word, std::string_view lower) {
  return word.size() == lower.size() && std::equal(word.begin(), word.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The connection parameters whose values are secrets: the password, and the passphrase of the client's key.
bool isSecretKeyword(std::string_view word, bool ignoreCase) {
  for (const std::string_view secret : {std::string_view("password"), std::string_view("sslpassword")}) {
    if (ignoreCase ? equalsIgnoringCase(word, secret) : word == secret) return true;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every valid "%XX"; an invalid one stays as it is, since libpq quotes such a token undecoded.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// What to take out of a message: whole passwords wherever they appear, and the pieces that libpq may have cut
// them into (at a character where its reading of the string parted from the user's) inside its quotes.
struct Secrets {
  std::vector<std::string> whole, pieces;
  void merge(Secrets other) {
    whole.insert(whole.end(), std::make_move_iterator(other.whole.begin()), std::make_move_iterator(other.whole.end()));
    pieces.insert(pieces.end(), std::make_move_iterator(other.pieces.begin()),
                  std::make_move_iterator(other.pieces.end()));
  }
  // Every part of region that libpq may cut out of it and cite: each run from its start, or from just after a
  // separator, up to a separator or its end (the whole region among them), as given and percent-decoded.
  void addRegion(std::string_view region, std::string_view separators, bool decode) {
    if (region.empty()) return;
    // libpq cuts some parts after decoding them (a host list at its commas), so "%2C" may cut a piece as "," does.
    if (decode) {
      if (const std::string decoded = percentDecoded(region); decoded != region) {
        addRegion(decoded, separators, /*decode=*/false);
      }
    }
    std::vector<std::size_t> starts = {0}, ends;
    for (std::size_t i = 0; i < region.size(); ++i) {
      if (separators.find(region[i]) == std::string_view::npos) continue;
      starts.push_back(i + 1);
      ends.push_back(i);
    }
    ends.push_back(region.size());
    for (const std::size_t from : starts) {
      for (const std::size_t to : ends) {
        if (to <= from) continue;
        const std::string_view part = region.substr(from, to - from);
        std::vector<std::string>& into = from == 0 && to == region.size() ? whole : pieces;
        into.emplace_back(part);
        if (decode) into.push_back(percentDecoded(part));
      }
    }
  }
  void add(std::string_view given, std::string_view separators, bool decode) {
    if (given.empty()) return;
    whole.emplace_back(given);
    if (decode) whole.push_back(percentDecoded(given));
    for (const std::string_view piece : split(given, separators)) {
      pieces.emplace_back(piece);
      if (decode) pieces.push_back(percentDecoded(piece));
    }
  }
};

// The characters at which libpq parts a URL, or a keyword string, and so may cut a secret into pieces; the double
// quote, which libpq puts around what it cites, goes with the keyword string's.
constexpr std::string_view kUrlSeparators = ":@/?,&=[]";
constexpr std::string_view kKeywordSeparators = " \t\n\r\f\v'\"\\=";

bool isKnownKeyword(std::string_view word);

// The separators of a URL that libpq reads as a keyword string (a blank before the scheme, say): it cuts that at
// blanks and quotes too.
constexpr std::string_view kUrlAndKeywordSeparators = ":@/?,&=[] \t\n\r\f\v'\"\\";

// A URL's password as the user meant it: libpq ends the user information at the first "@" before a "/", so a
// password holding an unencoded "@" or "/" is cut short there and its rest read as host, port or database.
// The user's password runs from the first ":" of the authority up to the last "@" before the query.
Secrets urlSecrets(std::string_view url, std::size_t authorityStart, std::string_view separators = kUrlSeparators) {
  Secrets secrets;
  std::string_view rest = url.substr(authorityStart);
  const auto addPassword = [&secrets](std::string_view userinfo) {
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      secrets.add(userinfo.substr(colon + 1), "@/", /*decode=*/true);
    }
  };
  // What the user meant as the password, whatever libpq makes of it: libpq ends the host at ":", ",", "?" and "/"
  // as well, and then cites or looks up the pieces. Nothing between the user information's first ":" and the
  // last "@" of the whole string may be printed.
  if (const std::size_t colon = rest.find(':'), lastAt = rest.rfind('@');
      colon != std::string_view::npos && lastAt != std::string_view::npos && colon < lastAt) {
    secrets.addRegion(rest.substr(colon + 1, lastAt - colon - 1), separators, /*decode=*/true);
  }
  const std::string_view beforeQuery = rest.substr(0, rest.find('?'));
  if (const std::size_t at = beforeQuery.rfind('@'); at != std::string_view::npos)
    addPassword(beforeQuery.substr(0, at));
  // libpq's own reading, which a "?" does not end: up to the first "@", unless a "/" comes before it.
  if (const std::size_t end = rest.find_first_of("@/"); end != std::string_view::npos && rest[end] == '@') {
    addPassword(rest.substr(0, end));
  }
  // A password, or the key's passphrase, may also come as a query parameter. An unencoded "&" in it makes libpq
  // cite the rest as parameters of their own: the value runs up to the next "&" that starts one of libpq's
  // keywords followed by "=", as in a keyword string.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    const std::vector<std::string_view> params = split(rest.substr(q + 1), "&");
    const auto startsKeyword = [](std::string_view param) {
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) return false;
      const std::string key = percentDecoded(param.substr(0, eq));
      return isKnownKeyword(key) || isSecretKeyword(key, /*ignoreCase=*/true);
    };
    for (std::size_t k = 0; k < params.size(); ++k) {
      const std::string_view param = params[k];
      const std::size_t eq = param.find('=');
      // In any case: libpq refuses "PASSWORD", but only after it has cited a URL that it cannot parse whole.
      if (eq != std::string_view::npos && isSecretKeyword(percentDecoded(param.substr(0, eq)), /*ignoreCase=*/true)) {
        secrets.add(param.substr(eq + 1), "", /*decode=*/true);
        std::size_t last = k;
        while (last + 1 < params.size() && !startsKeyword(params[last + 1])) ++last;
        const char* from = param.data() + eq + 1;
        const char* to = params[last].data() + params[last].size();
        secrets.addRegion(std::string_view(from, static_cast<std::size_t>(to - from)), kUrlSeparators,
                          /*decode=*/true);
      }
    }
  }
  return secrets;
}

// Whether word is one of libpq's connection keywords. After a password's first word, only such a word followed by
// "=" ends it: any other "word=" is taken as part of the password, which is what the user meant far more likely.
bool isKnownKeyword(std::string_view word) {
  static const std::unordered_set<std::string> known = [] {
    std::unordered_set<std::string> out;
    PQconninfoOption* options = PQconndefaults();
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) out.emplace(o->keyword);
    PQconninfoFree(options);
    return out;
  }();
  return known.contains(std::string(word));
}

// Where the keyword/value pair that starts at or after from begins ("name=" or "name ="), or npos.
std::size_t nextKeyword(std::string_view info, std::size_t from) {
  std::size_t i = from;
  while (i < info.size()) {
    while (i < info.size() && isBlank(info[i])) ++i;
    const std::size_t wordStart = i;
    while (i < info.size() && !isBlank(info[i]) && info[i] != '=') ++i;
    std::size_t j = i;
    while (j < info.size() && isBlank(info[j])) ++j;
    if (i > wordStart && j < info.size() && info[j] == '=' && isKnownKeyword(info.substr(wordStart, i - wordStart))) {
      return wordStart;
    }
    if (i == wordStart) ++i;
  }
  return std::string_view::npos;
}

// A keyword string's secrets: the value after "password=" or "sslpassword=", up to the next keyword. libpq ends an
// unquoted value at a blank and complains about the words after it, but the user meant them as part of the password.
Secrets keywordSecrets(std::string_view info) {
  Secrets secrets;
  std::size_t i = 0;
  while (i < info.size()) {
    while (i < info.size() && isBlank(info[i])) ++i;
    const std::size_t keyStart = i;
    while (i < info.size() && !isBlank(info[i]) && info[i] != '=') ++i;
    const std::string_view key = info.substr(keyStart, i - keyStart);
    while (i < info.size() && isBlank(info[i])) ++i;
    if (i >= info.size() || info[i] != '=') {
      if (i == keyStart) ++i;
      continue;
    }
    ++i;
    while (i < info.size() && isBlank(info[i])) ++i;
    std::size_t end;
    if (i < info.size() && info[i] == '\'') {
      // A quoted value ends at the first unescaped quote, or runs to the end when there is none.
      std::string unescaped;
      end = i + 1;
      while (end < info.size() && info[end] != '\'') {
        if (info[end] == '\\' && end + 1 < info.size()) ++end;
        unescaped.push_back(info[end]);
        ++end;
      }
      if (end < info.size()) ++end;
      // libpq ends the value at the closing quote and takes what follows it for keywords of their own; the user
      // meant the words up to the next real keyword as part of the password.
      std::size_t more = nextKeyword(info, end);
      if (more == std::string_view::npos) more = info.size();
      if (isSecretKeyword(key, /*ignoreCase=*/false)) {
        secrets.addRegion(info.substr(i, end - i), kKeywordSeparators, /*decode=*/false);
        secrets.addRegion(unescaped, kKeywordSeparators, /*decode=*/false);
        std::string_view meant = info.substr(i, more - i);
        while (!meant.empty() && isBlank(meant.back())) meant.remove_suffix(1);
        if (meant.size() > end - i) secrets.addRegion(meant, kKeywordSeparators, /*decode=*/false);
        end = more;
      }
    } else {
      // The first word is libpq's value, "=" and all; the words after it run up to the next keyword.
      std::size_t firstWordEnd = i;
      while (firstWordEnd < info.size() && !isBlank(info[firstWordEnd])) {
        if (info[firstWordEnd] == '\\' && firstWordEnd + 1 < info.size()) ++firstWordEnd;
        ++firstWordEnd;
      }
      end = nextKeyword(info, firstWordEnd);
      if (end == std::string_view::npos) end = info.size();
      std::string_view value = info.substr(i, end - i);
      while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
      if (isSecretKeyword(key, /*ignoreCase=*/false)) {
        secrets.addRegion(value, kKeywordSeparators, /*decode=*/false);
        // libpq drops the backslash of an escape in an unquoted value.
        std::string unescaped;
        for (std::size_t k = 0; k < value.size(); ++k) {
          if (value[k] == '\\' && k + 1 < value.size()) ++k;
          unescaped.push_back(value[k]);
        }
        secrets.addRegion(unescaped, kKeywordSeparators, /*decode=*/false);
      }
    }
    i = end;
  }
  return secrets;
}

void replaceAll(std::string& text, std::size_t from, std::size_t to, std::string_view secret) {
  if (secret.empty() || secret == kRedacted) return;
  for (std::size_t at = text.find(secret, from); at != std::string::npos && at + secret.size() <= to;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
    to = to - secret.size() + kRedacted.size();
  }
}

}  // namespace

std::string redactPassword(std::string message, std::string_view conninfo) {
  // The test by which libpq tells a URL from a keyword string.
  constexpr std::string_view kLong = "postgresql://", kShort = "postgres://";
  Secrets secrets = conninfo.starts_with(kLong)    ? urlSecrets(conninfo, kLong.size())
                    : conninfo.starts_with(kShort) ? urlSecrets(conninfo, kShort.size())
                                                   : keywordSecrets(conninfo);
  // A URL that libpq does not take for one (a blank before it, a scheme in capitals, a prefix such as "jdbc:") is
  // read as a keyword string, where libpq cites it whole as a word without "=".
  if (!conninfo.starts_with(kLong) && !conninfo.starts_with(kShort)) {
    for (std::size_t at = conninfo.find("://"); at != std::string_view::npos; at = conninfo.find("://", at + 3)) {
      const std::string_view word = conninfo.substr(0, conninfo.find_first_of(" \t\n\r\f\v", at));
      secrets.merge(urlSecrets(word, at + 3));
      // A blank in the password ends that word early: up to the last "@" of the whole string, cut at blanks and
      // quotes as well.
      secrets.merge(urlSecrets(conninfo, at + 3, kUrlAndKeywordSeparators));
    }
  }
  // Longest first, so that a password is not left half-replaced by a shorter form of it.
  const auto longestFirst = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
  std::sort(secrets.whole.begin(), secrets.whole.end(), longestFirst);
  std::sort(secrets.pieces.begin(), secrets.pieces.end(), longestFirst);
  // A whole secret, and every piece of three characters or more, wherever it appears: libpq cites pieces outside
  // quotes too (a host name that it looked up, a query parameter it does not know). Shorter pieces would take
  // out ordinary words, and go only inside quotes.
  std::vector<std::string> everywhere = secrets.whole;
  for (const std::string& piece : secrets.pieces) {
    if (piece.size() >= 3) everywhere.push_back(piece);
  }
  std::sort(everywhere.begin(), everywhere.end(), longestFirst);
  for (const std::string& secret : everywhere) replaceAll(message, 0, message.size(), secret);
  // libpq quotes the text it trips over in double quotes.
  for (std::size_t open = message.find('"'); open != std::string::npos;) {
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string::npos) break;
    std::size_t end = close;
    for (const std::string& piece : secrets.pieces) {
      const std::size_t before = message.size();
      replaceAll(message, open + 1, end, piece);
      end = end + message.size() - before;
    }
    open = message.find('"', end + 1);
  }
  return message;
}

}  // namespace quarn::database
