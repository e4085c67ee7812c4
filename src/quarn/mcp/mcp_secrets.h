#pragma once
// The environment values of an MCP server: kept only in the OS credential store,
// one entry per value under a name that reveals neither the server nor the
// variable, and scrubbed from everything the server sends back.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/mcp/mcp_server_config.h"

namespace orvel::platform {
class CredentialStore;
}

namespace orvel::quarn {

inline constexpr std::string_view kQuarnMcpEnvService = "ORVEL_OS_QUARN_MCP_ENV";

// "quarn-mcp-" and the SHA-256 of {"envKey","owner","serverId"} in compact JSON.
std::string derive_quarn_mcp_env_secret_name(std::string_view owner, std::string_view server_id,
                                             std::string_view env_key);

// The values that are not empty, in the map's order.
std::vector<std::string> collect_mcp_secret_values(const McpEnvironment& environment);

std::string redact_text_secret_values(std::string_view text, const std::vector<std::string>& secret_values);
// Every text of the value, member names included; members collected anew in
// ascending order of their redacted names (a later duplicate wins).
nlohmann::json redact_json_secret_values(const nlohmann::json& value, const std::vector<std::string>& secret_values);

// Reads the value of every name, in order.
Result<McpEnvironment> load_quarn_mcp_env_secrets(platform::CredentialStore& store, std::string_view owner,
                                                  std::string_view server_id, const std::vector<std::string>& env_keys);
Status write_quarn_mcp_env_secret(platform::CredentialStore& store, std::string_view owner, std::string_view server_id,
                                  std::string_view env_key, std::string_view value);
// The names a server had before a save that the saved definition no longer has,
// in their earlier order: their values are removed once the new ones are stored.
std::vector<std::string> stale_quarn_mcp_env_keys(const std::vector<std::string>& previous,
                                                  const std::vector<std::string>& saved);
// Deletes in order and stops at the first failure; a missing entry counts as deleted.
Status delete_quarn_mcp_env_secrets(platform::CredentialStore& store, std::string_view owner,
                                    std::string_view server_id, const std::vector<std::string>& env_keys);

}  // namespace orvel::quarn
