/*
 * Gives provider tests a workspace with shortcuts for looking behind the commands: stored state,
 * secrets, cleanup status and receipts. The HTTP stub and the environment settings pointing at it
 * live as long as the workspace object.
 */
#pragma once
// A signed-in throw-away workspace for provider tests, with every provider
// endpoint pointed at one loopback stub.
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "account/account_test_support.h"
#include "commands/command_responder.h"
#include "fixtures/loopback_http_server.h"
#include "providers/provider_credential_ref.h"
#include "providers/provider_state.h"

namespace orvel::testing {

// The JSON a command resolved with; a rejection fails the test, which expected none.
inline nlohmann::json resolved(const CommandReply& reply) {
    // A rejection is recorded but does not stop here, so the text is still parsed and must be JSON
    // to avoid an exception.
    EXPECT_FALSE(reply.is_error) << reply.json;
    return nlohmann::json::parse(reply.json);
}

class ProviderWorkspace : public AccountWorkspace {
public:
    // The xAI address alone ends in a slash, so that form of base address is exercised too.
    ProviderWorkspace()
        : openai_("ORVEL_OPENAI_BASE_URL", stub.base_url()),
          openrouter_("ORVEL_OPENROUTER_BASE_URL", stub.base_url()),
          xai_("ORVEL_XAI_BASE_URL", stub.base_url() + "/"),
          anthropic_("ORVEL_ANTHROPIC_BASE_URL", stub.base_url()),
          google_("ORVEL_GOOGLE_BASE_URL", stub.base_url()) {}

    // Reads by owner regardless of who is signed in, so a test can inspect account 7 while account
    // 8 is active.
    ProviderState stored(std::int64_t owner) { return read_provider_state(db(), owner).value(); }

    bool has_secret(const std::string& reference) {
        return credentials().contains(kProviderSecretService, reference);
    }

    // Gives "status/detail", or nullopt when no cleanup was recorded for this owner and reference.
    std::optional<std::string> cleanup_status(std::int64_t owner, const std::string& reference) {
        auto row = db().query_optional(
            "SELECT status || '/' || detail FROM provider_cleanup_status WHERE owner_account_id = ? AND "
            "credential_ref = ?",
            [](const db::Statement& r) { return r.column_text(0); }, owner, reference);
        return row.value();
    }

    std::int64_t receipt_count(const std::string& action) {
        return db().query_scalar<std::int64_t>("SELECT count(*) FROM receipts WHERE action = ?", action).value();
    }

    // Must stay declared before the environment members, which are built from its address and
    // destroyed before it.
    LoopbackHttpServer stub;

private:
    ScopedEnvironment openai_, openrouter_, xai_, anthropic_, google_;
};

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string.
inline std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvel::testing
