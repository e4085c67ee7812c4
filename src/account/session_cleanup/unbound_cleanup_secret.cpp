#include "account/session_cleanup/unbound_cleanup_secret.h"

#include "core/json.h"

namespace orvel {

nlohmann::ordered_json UnboundAccountSessionCleanupSecret_to_json(const UnboundAccountSessionCleanupSecret& secret) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["access_token"] = secret.access_token;
    json["refresh_token"] = secret.refresh_token ? nlohmann::ordered_json(*secret.refresh_token) : nullptr;
    return json;
}

std::string UnboundAccountSessionCleanupSecret_serialize(const UnboundAccountSessionCleanupSecret& secret) {
    return to_compact_json(UnboundAccountSessionCleanupSecret_to_json(secret));
}

Result<UnboundAccountSessionCleanupSecret> UnboundAccountSessionCleanupSecret_deserialize(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return fail("the unbound session secret is not valid JSON");
    if (!parsed->is_object()) return fail("the unbound session secret is not a JSON object");
    auto access = parsed->find("access_token");
    if (access == parsed->end() || !access->is_string()) return fail("the unbound session secret has no access_token");
    UnboundAccountSessionCleanupSecret secret{access->get<std::string>(), std::nullopt};
    auto refresh = parsed->find("refresh_token");
    if (refresh != parsed->end() && !refresh->is_null()) {
        if (!refresh->is_string()) return fail("the unbound session secret has an invalid refresh_token");
        secret.refresh_token = refresh->get<std::string>();
    }
    return secret;
}

}  // namespace orvel
