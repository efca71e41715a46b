/*
 * Builds the configuration in two layers: a new record starts with the defaults of its member
 * initialisers, then each non-empty environment variable overwrites one field as plain text.
 */
#include "internal/config/config.h"

#include <cstdlib>

namespace quarn::config {
namespace {

// An empty variable counts as unset, so that `QUARN_SERVER_PORT= quarn` keeps the default.
void setFromEnv(const char* name, std::string& field) {
  // getenv returns a pointer into the process environment; assigning it to the string copies the
  // text, so later environment changes leave the record alone.
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') field = value;
}

}  // namespace

void Config::applyDefaults() {
  if (Server.Port.empty()) Server.Port = "8080";
  if (Database.URL.empty()) Database.URL = std::string(kDefaultDatabaseURL);
}

std::unique_ptr<Config> DefaultConfig() { return std::make_unique<Config>(); }

errors::Result<std::unique_ptr<Config>> LoadFromEnv() {
  std::unique_ptr<Config> cfg = DefaultConfig();
  setFromEnv("QUARN_SERVER_HOST", cfg->Server.Host);
  setFromEnv("QUARN_SERVER_PORT", cfg->Server.Port);
  setFromEnv("QUARN_DATABASE_URL", cfg->Database.URL);
  setFromEnv("QUARN_JWT_SECRET", cfg->JWT.SecretKey);
  cfg->applyDefaults();
  return cfg;
}

}  // namespace quarn::config
