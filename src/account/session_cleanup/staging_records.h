#pragma once
// What a staging slot holds: everything needed to revoke one session later, whatever
// stage of its life it was given up in. The records travel only as JSON text in
// the credential store; member names are snake_case, the nested session keeps its
// own camelCase names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/account_session.h"
#include "account/session_cleanup/unbound_cleanup_secret.h"
#include "core/result.h"

namespace orvel {

// The session signed in before a sign-in candidate, which the new session replaces.
struct AccountSessionCleanupPredecessor {
    std::int64_t account_id = 0;
    std::string cleanup_ref;
    bool operator==(const AccountSessionCleanupPredecessor&) const = default;
};

// The earlier clean-up whose server revocation a successor's clean-up took over.
struct AccountSessionCleanupDelegation {
    enum class Kind { bound, unbound };
    Kind kind = Kind::bound;
    std::int64_t account_id = 0;  // bound only
    std::string cleanup_ref;

    static AccountSessionCleanupDelegation bound(std::int64_t account_id, std::string cleanup_ref) {
        return {Kind::bound, account_id, std::move(cleanup_ref)};
    }
    static AccountSessionCleanupDelegation unbound(std::string cleanup_ref) {
        return {Kind::unbound, 0, std::move(cleanup_ref)};
    }
    bool operator==(const AccountSessionCleanupDelegation&) const = default;
};

struct AccountSessionCleanupStagingRecord {
    // A sign-in's new session, staged before the local commit.
    struct SignInCandidate {
        std::string cleanup_ref;
        AccountSessionSecret session;
        std::optional<AccountSessionCleanupPredecessor> predecessor;
        bool operator==(const SignInCandidate&) const = default;
    };
    struct BoundFull {
        std::string cleanup_ref;
        std::string reason;
        AccountSessionSecret session;
        std::optional<AccountSessionCleanupDelegation> delegated_from;
        bool operator==(const BoundFull&) const = default;
    };
    struct BoundToken {
        std::string cleanup_ref;
        std::string reason;
        std::int64_t account_id = 0;
        std::string access_token;
        bool operator==(const BoundToken&) const = default;
    };
    struct Unbound {
        std::string cleanup_ref;
        UnboundAccountSessionCleanupSecret secret;
        bool operator==(const Unbound&) const = default;
    };

    std::variant<SignInCandidate, BoundFull, BoundToken, Unbound> value;

    const std::string& cleanup_ref() const;
    // "sign_in_candidate", "bound_full", "bound_token" or "unbound".
    std::string_view kind() const;
    // Kind and every field compared, nested records included.
    bool operator==(const AccountSessionCleanupStagingRecord&) const = default;
};

// Compact JSON, members in declared order, absent optionals written as null.
std::string AccountSessionCleanupStagingRecord_write_json(const AccountSessionCleanupStagingRecord& record);
// Shape only; the references and tokens are checked by the staging validation.
Result<AccountSessionCleanupStagingRecord> AccountSessionCleanupStagingRecord_deserialize(std::string_view text);

}  // namespace orvel
