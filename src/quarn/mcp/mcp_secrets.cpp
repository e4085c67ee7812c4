/*
 * Moves the environment values of MCP servers between the OS credential store and memory, and
 * strips them from server output. Load, write and delete all find an entry through
 * derive_quarn_mcp_env_secret_name, so they must be given the same owner, server id and variable
 * name. collect_mcp_secret_values turns a loaded environment into the list the redaction functions
 * take, while stale_quarn_mcp_env_keys picks the names whose entries a save leaves to delete.
 */
#include "quarn/mcp/mcp_secrets.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "core/json.h"
#include "core/sha256.h"
#include "platform/credential_store.h"
#include "quarn/provider/secret_redaction.h"

namespace orvel::quarn {

std::string derive_quarn_mcp_env_secret_name(std::string_view owner, std::string_view server_id,
                                             std::string_view env_key) {
    // JSON quoting keeps the three parts apart, so owner "ab" with server "c" and owner "a" with
    // server "bc" get different names. Changing a member name or the layout changes the digest,
    // and entries already stored would no longer be found.
    nlohmann::json key = nlohmann::json::object();
    key["envKey"] = std::string(env_key);
    key["owner"] = std::string(owner);
    key["serverId"] = std::string(server_id);
    return "quarn-mcp-" + sha256_hex(to_compact_json(key));
}

std::vector<std::string> collect_mcp_secret_values(const McpEnvironment& environment) {
    std::vector<std::string> values;
    // Empty values are left out, since an empty text would match at every position.
    for (const auto& [name, value] : environment)
        if (!value.empty()) values.push_back(value);
    return values;
}

std::string redact_text_secret_values(std::string_view text, const std::vector<std::string>& secret_values) {
    return redact_secret_values(text, secret_values);
}

nlohmann::json redact_json_secret_values(const nlohmann::json& value, const std::vector<std::string>& secret_values) {
    if (value.is_string()) return redact_text_secret_values(value.get_ref<const std::string&>(), secret_values);
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(redact_json_secret_values(element, secret_values));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [name, member] : value.items())
            out[redact_text_secret_values(name, secret_values)] = redact_json_secret_values(member, secret_values);
        return out;
    }
    // Numbers, booleans and null have no text to rewrite.
    return value;
}

Result<McpEnvironment> load_quarn_mcp_env_secrets(platform::CredentialStore& store, std::string_view owner,
                                                  std::string_view server_id,
                                                  const std::vector<std::string>& env_keys) {
    McpEnvironment environment;
    for (const auto& name : env_keys) {
        auto value = store.load(kQuarnMcpEnvService, derive_quarn_mcp_env_secret_name(owner, server_id, name));
        // One unreadable value fails the whole load, so callers never get a partial environment;
        // the message names the variable only.
        if (!value) return fail("MCP secret " + name + " is unavailable in the OS secure store");
        environment[name] = *value;
        // The store's copy does not outlive the read.
        OPENSSL_cleanse(value->data(), value->size());
    }
    return environment;
}

Status write_quarn_mcp_env_secret(platform::CredentialStore& store, std::string_view owner, std::string_view server_id,
                                  std::string_view env_key, std::string_view value) {
    auto written = store.store(kQuarnMcpEnvService, derive_quarn_mcp_env_secret_name(owner, server_id, env_key), value);
    if (!written) return fail("Unable to store MCP secret " + std::string(env_key) + " in the OS secure store");
    return {};
}

std::vector<std::string> stale_quarn_mcp_env_keys(const std::vector<std::string>& previous,
                                                  const std::vector<std::string>& saved) {
    std::vector<std::string> stale;
    // With previous A, B, A, C and saved C the result is A, B: the second search keeps a repeated
    // name from being listed twice.
    for (const auto& name : previous)
        if (std::ranges::find(saved, name) == saved.end() && std::ranges::find(stale, name) == stale.end())
            stale.push_back(name);
    return stale;
}

Status delete_quarn_mcp_env_secrets(platform::CredentialStore& store, std::string_view owner,
                                    std::string_view server_id, const std::vector<std::string>& env_keys) {
    for (const auto& name : env_keys) {
        auto removed = store.remove(kQuarnMcpEnvService, derive_quarn_mcp_env_secret_name(owner, server_id, name));
        // A run that stopped halfway can be repeated, because entries already gone are passed
        // over.
        if (!removed && !removed.error().is_missing())
            return fail("Unable to remove MCP secret " + name + " from the OS secure store");
    }
    return {};
}

}  // namespace orvel::quarn
