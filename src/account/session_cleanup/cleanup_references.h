#pragma once
// Clean-up references: the stable name of a session in rows, receipts and credential
// entries, derived from its tokens without ever holding them.
//   bound:   "account:<id>:session:revocation:" + 43 base64url characters
//   unbound: "unbound:session:revocation:" + 43 base64url characters
#include <cstdint>
#include <string>
#include <string_view>

#include "account/account_session.h"
#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kCleanupAuthorityInvalid = "account_session_cleanup_authority_invalid";
inline constexpr std::string_view kCleanupReasonInvalid = "account_session_cleanup_reason_invalid";
inline constexpr std::string_view kUnboundCleanupIdentityInvalid = "unbound_account_session_cleanup_identity_invalid";

// The four reasons a session stops being wanted.
inline constexpr std::string_view kReasonSignOut = "sign_out";
inline constexpr std::string_view kReasonSupersededSession = "superseded_session";
inline constexpr std::string_view kReasonPostLoginAbort = "post_login_abort";
inline constexpr std::string_view kReasonReconnectAccount = "reconnect_account";

Result<std::string> derive_account_session_cleanup_ref(std::int64_t owner_account_id, std::string_view access_token);
Status validate_account_session_cleanup_ref(std::int64_t owner_account_id, std::string_view cleanup_ref);
bool session_derives_cleanup_ref(const AccountSessionSecret& session, std::string_view cleanup_ref);
Status validate_account_session_cleanup_reason(std::string_view reason);

Result<std::string> derive_unbound_cleanup_ref(std::string_view access_token);
Status validate_unbound_cleanup_ref(std::string_view cleanup_ref);

}  // namespace orvel
