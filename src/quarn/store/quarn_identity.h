#pragma once
// The Quarn identity of an account: how the agent presents itself. The plain
// columns keep placeholders; the presentation lives only in the sealed column.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

namespace db {
class Connection;
}
class QuarnFieldCipher;
struct QuarnStore;

struct QuarnIdentity {
    std::string id;
    std::string display_name;
    std::optional<std::string> avatar_uri;
    std::optional<std::string> voice;
    std::string personality;
    std::string created_at;
    std::string updated_at;
};

struct QuarnIdentityUpdate {
    std::string display_name;
    std::optional<std::string> avatar_uri;
    std::optional<std::string> voice;
    std::string personality;
};

// "Unable to load Quarn identity: " and the cause (a missing row too).
Result<QuarnIdentity> read_quarn_identity(QuarnStore& store);

// Validates, seals the presentation, rewrites the row in one autocommit
// statement and returns it read back.
Result<QuarnIdentity> update_quarn_identity_row(QuarnStore& store, const QuarnIdentityUpdate& update);

// The same two on a workspace connection the caller holds, inside whatever
// transaction it has open (a continuity push applying a phone's change).
Result<QuarnIdentity> read_quarn_identity(db::Connection& connection, const QuarnFieldCipher& cipher,
                                          std::string_view owner_account_ref);
Result<QuarnIdentity> update_quarn_identity_row(db::Connection& connection, const QuarnFieldCipher& cipher,
                                                std::string_view owner_account_ref, const QuarnIdentityUpdate& update);

// When the owner's identity row was last changed, read from its plain column
// with nothing opened; nothing when the account has no row yet.
Result<std::optional<std::string>> read_quarn_identity_updated_at(db::Connection& connection,
                                                                  std::string_view owner_account_ref);

nlohmann::ordered_json quarn_identity_json(const QuarnIdentity& identity);

}  // namespace orvel
