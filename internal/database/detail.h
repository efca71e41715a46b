#pragma once

// Declarations private to the database component, shared by its sources and its tests.

#include <string_view>

#include "internal/database/migrate.h"

namespace quarn::database {

// Makes the Migration of one file: the version and description come from filename (a bare name, without
// any directory), the SQL from the Up sections of content. Cannot fail.
Migration parseMigration(std::string_view content, std::string_view filename);

}  // namespace quarn::database
