#pragma once
// The new server session of a sign-in between the service's answer and the local
// commit: escrowed as a sign-in candidate in a staging slot, released after the
// commit, or handed to the clean-up (or revoked at once) when the sign-in fails.
// Every abort path returns the command's error text with the new tokens redacted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "account/account_session.h"
#include "account/session_cleanup/staging_records.h"
#include "core/result.h"
#include "session/sign_in/sign_in_services.h"

namespace orvel {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kEscrowFailedNotice = " The new server session could not be durably escrowed. ";
inline constexpr std::string_view kRollbackConfirmed = "The new server session was rolled back.";
inline constexpr std::string_view kRollbackUnconfirmed = "The new server session rollback could not be confirmed.";
inline constexpr std::string_view kCleanupAttentionNotice = " New server session cleanup requires attention: ";

// A sign-in candidate record and the slot that holds it, kept together until the
// candidate is released or aborted.
struct SignInCandidate {
    AccountSessionCleanupStagingRecord record;
    std::uint32_t slot = 0;
};

// Every occurrence of the token (exact bytes) becomes "[redacted]"; an empty token
// changes nothing.
std::string redact_token(std::string text, std::string_view token);

Result<SignInCandidate> escrow_sign_in_candidate(const AccountSessionSecret& session,
                                                 const std::optional<AccountSessionSecret>& existing);
// After the local commit, under the transition lock.
Status release_sign_in_candidate(const SignInCandidate& candidate);

// The failure paths; each returns the command's error text, never success.
std::string abort_sign_in_candidate(const std::filesystem::path& root, const SignInCandidate& candidate,
                                    std::string message);
std::string abort_sign_in_with_bound_token(const std::filesystem::path& root, std::int64_t account_id,
                                           const std::string& access_token, std::string message);
std::string abort_unbound_sign_in(const std::filesystem::path& root, const nlohmann::json& answer,
                                  const std::string& access_token, std::string message);
// The escrow could not be made: the new session is revoked at once on the blocking pool.
std::string roll_back_sign_in(const AccountSessionSecret& session, std::string message,
                              const SignInServices& services);

}  // namespace orvel
