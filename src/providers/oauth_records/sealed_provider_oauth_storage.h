#pragma once
// The table provider_oauth_sealed_secrets: each OAuth secret (token payload,
// pending login, captured callback) sealed with the owner's cipher and bound to
// its owner, provider, kind, reference and row revision, so a row opens only
// where it was written. Every operation opens its own connection on the root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "memory/cipher/memory_field_cipher.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates the table and its index, each only when missing. Failure:
// "Unable to create encrypted provider OAuth storage: " + database error.
Status create_provider_oauth_sealed_secrets_table(WorkspaceDatabase& db);

// Seals the plaintext under the reference with revision stored + 1 (1 for a new
// row). The reference must name `owner_account_id` and have `segment`, checked
// before anything is opened. A failed write leaves the row as it was.
Status write_sealed_provider_oauth_secret(const std::filesystem::path& root, std::int64_t owner_account_id,
                                          std::string_view reference, std::string_view segment,
                                          std::string_view plaintext, const MemoryFieldCipher& cipher);

// The plaintext, nothing when there is no row. A row that was moved, relabelled,
// edited or sealed under another key fails with "Unable to decrypt the saved OAuth secret: ...".
Result<std::optional<std::string>> read_sealed_provider_oauth_secret(const std::filesystem::path& root,
                                                                     std::int64_t owner_account_id,
                                                                     std::string_view reference,
                                                                     std::string_view segment,
                                                                     const MemoryFieldCipher& cipher);

// Deleting a row that is not there succeeds.
Status delete_sealed_provider_oauth_secret(const std::filesystem::path& root, std::int64_t owner_account_id,
                                           std::string_view reference, std::string_view segment);

// The loaders' common path: the owner's cipher, the sealed row, else the legacy
// entry of the kind, which is then sealed (revision 1) and deleted. Nothing when
// neither holds a value. A failed sealed write returns its failure and keeps the entry.
Result<std::optional<std::string>> load_provider_oauth_secret_migrating_legacy(const std::filesystem::path& root,
                                                                               std::string_view reference,
                                                                               std::string_view segment);

// Deletes the sealed row (with the reference's owner) and then, in every case, the
// legacy entry of the kind. One failure is returned as it is, two as
// "<sealed failure> Legacy cleanup also failed: <legacy failure>".
Status delete_provider_oauth_secret_everywhere(const std::filesystem::path& root, std::int64_t owner_account_id,
                                               std::string_view reference, std::string_view segment);

// The same for a reference whose owner comes from the reference itself.
Status delete_provider_oauth_secret_by_reference(const std::filesystem::path& root, std::string_view reference,
                                                 std::string_view segment);

// Joins the two failures of a sealed + legacy deletion as above.
Status combine_sealed_and_legacy_deletion(Status sealed, Status legacy);

}  // namespace orvel
