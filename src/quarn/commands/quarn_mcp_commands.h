#pragma once
// Saving, deleting and refreshing Quarn's MCP servers in short authority
// phases: the credential-store calls and the MCP session run with no lock
// held, and every later phase writes only while the account that started the
// command is still the signed-in one. Environment values live only in the OS
// credential store; the database keeps their names.
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/mcp/mcp_server_config.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_mcp_servers.h"
#include "quarn/store/quarn_records.h"

namespace orvel::quarn {

Result<QuarnMcpServer> save_quarn_mcp_server(const QuarnRuntimeContext& context, const QuarnMcpServerInput& input);
Status delete_quarn_mcp_server(const QuarnRuntimeContext& context, std::string_view server_id);
// The server with status "ready" and its tools bound.
Result<QuarnMcpServer> refresh_quarn_mcp_server(const QuarnRuntimeContext& context, std::string_view server_id,
                                                const McpTransportLimits& limits = {});

// Runs an approved call of a registered MCP tool on the store's account. A
// server that answers (also with "isError") gives the completed outcome; one
// that cannot be reached loses its tools, is marked "error" and gives the
// unavailable outcome. A value missing from the credential store is an error.
Result<QuarnApprovedToolOutcome> run_approved_quarn_mcp_tool(const QuarnRuntimeContext& context, QuarnStore& store,
                                                             const AccountAuthority& captured,
                                                             const QuarnToolCallRecord& call,
                                                             const McpTransportLimits& limits = {});

}  // namespace orvel::quarn
