#pragma once
// A signed-in provider workspace with helpers for the sealed OAuth storage.
#include <fstream>
#include <iterator>
#include <string>

#include "core/database.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/provider_test_workspace.h"

namespace orvel::testing {

// The references of a login's pending record and of its token.
inline std::string pending_credential_ref_of(const ProviderOAuthPendingSecret& secret) {
    return pending_oauth_credential_ref(secret.provider, secret.owner_account_id, secret.state);
}
inline std::string token_credential_ref_of(const ProviderOAuthPendingSecret& secret) {
    return oauth_token_credential_ref(secret.provider, secret.owner_account_id, secret.state);
}

inline ProviderOAuthPendingSecret sample_pending(std::int64_t owner, std::string state = "state-1",
                                                std::string provider = "openai-codex") {
    ProviderOAuthPendingSecret pending;
    pending.provider = std::move(provider);
    pending.owner_account_id = owner;
    pending.token_url = "https://auth.example.test/oauth/token";
    pending.client_id = "client-abc";
    pending.redirect_uri = "http://localhost:1455/auth/callback";
    pending.code_verifier = "verifier-SECRET-123";
    pending.code_challenge = "challenge-xyz";
    pending.state = std::move(state);
    pending.scopes = {"openid", "offline_access"};
    pending.extra_token_params = {{"audience", "api"}};
    pending.include_code_challenge_in_token = false;
    stamp_browser_login_times(pending, 1'700'000'000'000);
    return pending;
}

class OAuthRecordsWorkspace : public ProviderWorkspace {
public:
    std::optional<std::int64_t> sealed_revision(const std::string& reference) {
        return db()
            .query_optional("SELECT revision FROM provider_oauth_sealed_secrets WHERE credential_id = ?",
                            [](const db::Statement& r) { return r.column_int64(0); }, reference)
            .value();
    }
    std::int64_t sealed_row_count() {
        auto count = db().query_scalar<std::int64_t>("SELECT count(*) FROM provider_oauth_sealed_secrets");
        return count ? *count : 0;
    }
    // Every byte the database keeps on disk, write-ahead log included.
    std::string database_bytes() {
        std::string bytes;
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream in(root() / "system" / (std::string("orvel.db") + suffix), std::ios::binary);
            bytes.append(std::istreambuf_iterator<char>(in), {});
        }
        return bytes;
    }
};

}  // namespace orvel::testing
