#pragma once
// Error texts several areas build the same way.
#include <string>
#include <string_view>

namespace orvel {

// "Unable to commit provider authority migration: " + the database error text.
std::string provider_authority_migration_commit_error(std::string_view database_error);

}  // namespace orvel
