#pragma once
// The two credential entries a bound revocation keeps until it is done: the retry
// secret (the access token) and the session backup (the whole session as JSON),
// both under the user name of the clean-up reference.
#include <optional>
#include <string_view>

#include "account/account_session.h"
#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kAccountSessionCleanupService = "ORVEL_OS_ACCOUNT_SESSION_CLEANUP";
inline constexpr std::string_view kAccountSessionPreparedService = "ORVEL_OS_ACCOUNT_SESSION_PREPARED";

// What a read of the retry secret found; `unreadable` covers the store, the entry and the read.
struct RetrySecretRead {
    enum class Kind { absent, present, unreadable };
    Kind kind = Kind::absent;
    std::string access_token;
};

Status store_account_session_cleanup_secret(std::string_view cleanup_ref, std::string_view access_token);
RetrySecretRead read_account_session_cleanup_secret(std::string_view cleanup_ref);
// A missing entry counts as deleted.
Status delete_account_session_cleanup_secret(std::string_view cleanup_ref);

Status store_account_session_cleanup_backup(std::string_view cleanup_ref, const AccountSessionSecret& session);
// Nothing when the entry is missing.
Result<std::optional<AccountSessionSecret>> load_account_session_cleanup_backup(std::string_view cleanup_ref);
Status delete_account_session_cleanup_backup(std::string_view cleanup_ref);

}  // namespace orvel
