#pragma once
// The doorbell's bearer token: the signed-in account's session from the OS
// credential store, refreshed when the relay refuses it, and only while that
// session belongs to the account holding the durable authority. Every read and
// refresh runs under the account authority transition lock.
#include <optional>
#include <string>
#include <string_view>

#include "account/account_session.h"
#include "core/result.h"
#include "ombrel/doorbell/continuity_doorbell_client.h"

namespace orvel {

// The stored session once it names the authority's account, carries both
// tokens and is of type bearer. The caller holds the transition lock.
Result<AccountSessionSecret> load_continuity_doorbell_session();

// The stored access token exactly as stored.
Result<std::string> current_doorbell_access_token();
// A session replaced since `stale` was read answers its token without asking the
// account service, so rings refused together refresh once.
Result<std::string> refresh_doorbell_access_token(std::string_view stale);

// The same tokens trimmed for other outbound calls; nothing on any failure.
std::optional<std::string> read_account_session_bearer_token();
std::optional<std::string> refresh_account_session_bearer_token(std::string_view stale);

class AccountSessionDoorbellProvider final : public ContinuityDoorbellSessionProvider {
public:
    Result<std::string> current_access_token() override { return current_doorbell_access_token(); }
    Result<std::string> refresh_access_token(std::string_view stale) override {
        return refresh_doorbell_access_token(stale);
    }
};

}  // namespace orvel
