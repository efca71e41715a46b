#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace quarn::config {

// Names the server on this machine by "localhost" rather than one literal address, so that libpq tries both
// loopback addresses and finds a server that listens on only one of them. No password: where the server
// wants one, libpq takes it from its usual sources (PGPASSWORD, the password file).
inline constexpr std::string_view kDefaultDatabaseURL = "postgres://quarn@localhost:5432/quarn?sslmode=disable";

// Every value below is kept exactly as it was given: never trimmed, parsed or validated, so that a bad host
// or port shows up at the listen and a bad URL when the database is opened.
struct ServerConfig {
  std::string Host = "0.0.0.0";  // all local addresses
  std::string Port = "8080";     // text; the listener resolves it
};

struct DatabaseConfig {
  std::string URL = std::string(kDefaultDatabaseURL);  // handed whole to libpq
};

struct JWTConfig {
  std::string SecretKey;  // read by no component, and never written to any log line
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;

 private:
  friend errors::Result<std::unique_ptr<Config>> LoadFromEnv();
  // Restores the defaults of Server.Port and Database.URL where they are empty; leaves the rest alone.
  void applyDefaults();
};

// A new record holding the defaults; reads no environment variable.
[[nodiscard]] std::unique_ptr<Config> DefaultConfig();

// A new record from QUARN_SERVER_HOST, QUARN_SERVER_PORT, QUARN_DATABASE_URL and QUARN_JWT_SECRET, read in
// that order: a non-empty value replaces its default verbatim, an empty or unset variable keeps it. Never
// fails; the result type leaves room for sources that can.
[[nodiscard]] errors::Result<std::unique_ptr<Config>> LoadFromEnv();

}  // namespace quarn::config
