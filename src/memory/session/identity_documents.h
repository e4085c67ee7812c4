#pragma once
// The persona documents and the user's profile facts, kept as memory records
// of the active account: Quarn.md and P.E.L.L.I.O.N.md with fixed ids, one
// "profile_fact:<key>" record per fact, and the profile document rendered from
// the facts that are not suppressed.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "memory/memory_command_state.h"
#include "memory/node/user_profile_document.h"
#include "memory/store/memory_command_inputs.h"

namespace orvel {

inline constexpr std::string_view quarn_document_memory_id = "agent_doc:quarn";
inline constexpr std::string_view pellion_document_memory_id = "agent_doc:pellion";
inline constexpr std::size_t quarn_document_character_limit = 20000;
extern const std::string_view default_quarn_document;

MemoryRecordMutation build_quarn_document_mutation(std::string markdown, std::int64_t expected_revision);
MemoryRecordMutation build_pellion_document_mutation(std::string markdown, std::int64_t expected_revision);

// The fact keys suppressed now, through the command gate.
Result<std::set<std::string, std::less<>>> read_suppressed_profile_fact_keys(MemoryCommandState& state);

// The live, unsuppressed profile facts of the active account, rendered.
Result<UserProfileDocument> build_user_profile_document(MemoryCommandState& state);

// Quarn's document, written with the default text when the account has none.
Result<QuarnDocument> load_or_seed_quarn_document(MemoryCommandState& state);
Result<QuarnDocument> write_quarn_document(MemoryCommandState& state, std::string markdown,
                                           std::int64_t expected_revision);

// The run context message that carries Quarn.md into a run, below the native
// identity: the fixed preface, two line feeds, the trimmed markdown.
std::string quarn_document_context_text(std::string_view markdown);
// That message for the account's document (seeded when missing); none on any
// error, so a run goes on without it.
std::optional<std::string> quarn_document_system_message(MemoryCommandState* state);

struct IdentityDocuments {
    QuarnDocument quarn;
    UserProfileDocument user;
};
Result<IdentityDocuments> read_identity_documents(MemoryCommandState& state);
std::string write_identity_documents_json(const IdentityDocuments& documents);

// Writes the fact "profile_fact:<normalised key>" and returns the rebuilt profile document.
Result<UserProfileDocument> write_user_profile_fact(MemoryCommandState& state, std::string_view key,
                                                    std::string_view value, std::int64_t expected_revision);

}  // namespace orvel
