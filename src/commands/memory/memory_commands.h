/*
 * Declares the handlers behind the memory commands, which share one shape: the command's context
 * and its decoded arguments go in, a reply value or an error comes out. The arguments arrive as
 * one positional list, so a handler and whatever fills that list must agree on the order. The
 * signing handler shows the pattern: the memory command state sits at position 0, the event id at
 * 1 and the signing context at 2.
 */
#pragma once
// Wrappers of the memory commands: decode the arguments by their keys, call the
// body on the registered memory command state, write the reply.
#include "commands/command_table.h"
#include "memory/memory_command_state.h"

namespace orvel {

// The context is const while the parameters are a mutable reference, because a handler may take a
// live state object out of them and change it through its call. The signing handler at the end of
// this list is also declared in commands/memory_commands.h. Both declarations name the same
// function in the same namespace, so a change of its signature has to be made in both headers and
// in the definition together.
Result<CommandValue> read_memory_records_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> write_memory_record_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> run_memory_cognition_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> read_memory_conflicts_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> set_memory_agent_share_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> read_memory_agent_share_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> enqueue_memory_cognition_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> read_sensitive_memory_fields_command(const CommandContext& context,
                                                          DecodedParameters& parameters);
Result<CommandValue> read_memory_injection_trace_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> read_memory_continuity_events_command(const CommandContext& context,
                                                           DecodedParameters& parameters);
Result<CommandValue> read_memory_node_graph_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> query_memory_records_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> suppress_memory_profile_fact_command(const CommandContext& context,
                                                          DecodedParameters& parameters);
Result<CommandValue> restore_memory_profile_fact_command(const CommandContext& context,
                                                         DecodedParameters& parameters);
Result<CommandValue> retrieve_memory_bundle_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> read_identity_documents_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> write_quarn_document_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> write_user_profile_fact_command(const CommandContext& context, DecodedParameters& parameters);

// Arguments: memoryState, eventId, context (a MemoryContinuitySigningContext).
Result<CommandValue> sign_memory_continuity_event_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
