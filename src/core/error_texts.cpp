/*
 * Puts the caller's text unchanged after the fixed wording, even when it is empty.
 */
#include "core/error_texts.h"

namespace orvel {

std::string provider_authority_migration_commit_error(std::string_view database_error) {
    std::string text = "Unable to commit provider authority migration: ";
    text += database_error;
    return text;
}

}  // namespace orvel
