/*
 * Turns a run's stored messages, identity, tool registry and settings into the request sent to the
 * provider. build_quarn_provider_request gathers them from the store, offers the tools that pass
 * the run's memory flag, the allowlist and the permissions, and places the chosen history between
 * system messages. History is kept or dropped in groups, a message with tool calls together with
 * their results, so shortening it never parts a call from its answer. Stored history that breaks
 * this pairing fails the whole build instead of being repaired.
 */
#include "quarn/runtime/quarn_provider_context.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_provider_tool_call_metadata.h"
#include "quarn/store/quarn_run_lifecycle.h"

namespace orvel {

namespace {

// Caps the IDs named in the compaction note; the total given there still covers the rest.
constexpr std::size_t kContextListedElidedIds = 64;

// The unit that is kept or elided whole. The ids run parallel to the messages, and characters
// counts message content only, not tool-call arguments.
struct ContextGroup {
    std::vector<quarn::ProviderChatMessage> messages;
    std::vector<std::string> ids;
    std::size_t characters = 0;
};

void context_group_add(ContextGroup& group, quarn::ProviderChatMessage message, const std::string& id) {
    const std::size_t chars = message.content ? quarn_scalar_count(*message.content) : 0;
    // Saturates instead of wrapping: a wrapped sum would look small and let an oversized group
    // pass the budget test.
    group.characters = chars > std::numeric_limits<std::size_t>::max() - group.characters
                           ? std::numeric_limits<std::size_t>::max()
                           : group.characters + chars;
    group.messages.push_back(std::move(message));
    group.ids.push_back(id);
}

quarn::ProviderChatMessage context_system_message(std::string content) {
    quarn::ProviderChatMessage message;
    message.role = "system";
    message.content = std::move(content);
    return message;
}

// Walks the messages in stored order. One without tool calls forms a group of its own; one with
// calls also takes the tool messages right after it, which may come in any order but must match
// the calls. For example, calls A and B followed by results B and A make one group of three
// messages, while results A, B, A fail on the second A.
Result<std::vector<ContextGroup>> context_history_groups(const std::vector<QuarnMessage>& stored,
                                                         std::int64_t tool_output_chars) {
    std::vector<ContextGroup> groups;
    for (std::size_t i = 0; i < stored.size();) {
        // The inner loop below consumes the results that follow a call, so a tool message met here
        // has no call in front of it.
        if (stored[i].role == "tool") return fail("Quarn refused to reconstruct an orphan provider tool result");
        auto converted = TRY(build_provider_context_message(stored[i], tool_output_chars));
        ContextGroup group;
        // Refers to the stored message, so it stays valid after i moves on and converted is moved
        // from.
        const std::string& head_id = stored[i].message_id;
        ++i;
        if (converted.tool_calls.empty()) {
            context_group_add(group, std::move(converted), head_id);
            groups.push_back(std::move(group));
            continue;
        }
        std::set<std::string, std::less<>> pending;
        for (const auto& call : converted.tool_calls) pending.insert(call.id);
        context_group_add(group, std::move(converted), head_id);
        while (i < stored.size() && stored[i].role == "tool") {
            auto result = TRY(build_provider_context_message(stored[i], tool_output_chars));
            auto found = pending.find(result.tool_call_id.value_or(""));
            if (found == pending.end()) return fail("Quarn refused duplicate or mismatched provider tool history");
            pending.erase(found);
            context_group_add(group, std::move(result), stored[i].message_id);
            ++i;
        }
        // Reached at the first message that is not a tool result or at the end of the history; by
        // then every call must have its result.
        if (!pending.empty()) return fail("Quarn refused incomplete provider tool history before dispatch");
        groups.push_back(std::move(group));
    }
    return groups;
}

std::string context_compaction_note(const std::vector<std::string>& elided) {
    std::string listed;
    for (std::size_t i = 0; i < elided.size() && i < kContextListedElidedIds; ++i) {
        if (i > 0) listed += ", ";
        listed += elided[i];
    }
    std::string more;
    // With 70 elided IDs, the first 64 are listed and the note adds "plus 6 additional".
    if (elided.size() > kContextListedElidedIds)
        more = ", plus " + std::to_string(elided.size() - kContextListedElidedIds) + " additional durable message IDs";
    return "[ORVEL context compacted]\n" + std::to_string(elided.size()) +
           " older provider-history messages were elided. Durable messages, tool calls, and receipts remain in the "
           "local run record.\nTrace message IDs: " +
           listed + more;
}

}  // namespace

// Tool calls are read from the metadata for every role, but only an assistant message can have its
// content turned into null and only a tool message is shortened. A failed metadata read fails the
// conversion.
Result<quarn::ProviderChatMessage> build_provider_context_message(const QuarnMessage& message,
                                                                  std::int64_t tool_output_chars) {
    auto persisted = TRY(read_persisted_provider_tool_calls(message.metadata));
    quarn::ProviderChatMessage out;
    out.role = message.role;
    for (auto& call : persisted) out.tool_calls.push_back({call.id, call.name, call.arguments});
    out.content = message.content;
    if (message.role == "assistant") {
        // Stored content alone does not say that the provider sent null, so a metadata flag does.
        // Null is restored only when the message has tool calls and the flag is a boolean true; a
        // missing or non-boolean flag keeps the text.
        bool content_was_null = false;
        if (message.metadata.is_object()) {
            auto flag = message.metadata.find("providerContentWasNull");
            content_was_null = flag != message.metadata.end() && flag->is_boolean() && flag->get<bool>();
        }
        if (!out.tool_calls.empty() && content_was_null) out.content.reset();
    } else if (message.role == "tool") {
        out.tool_call_id = TRY(read_tool_message_provider_call_id(message.metadata));
        // A negative setting counts as 0; cast directly to an unsigned size it would become a huge
        // limit.
        const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(tool_output_chars, 0));
        const std::string_view head = utf8_prefix_scalars(message.content, limit);
        // Sizes are compared in bytes, which is enough to tell whether anything was cut. The
        // notice comes on top of the limit: 50 characters of output with a limit of 20 are sent as
        // the first 20 followed by the notice.
        if (head.size() < message.content.size())
            out.content = std::string(head) + "\n[ORVEL tool output compacted for provider context at " +
                          std::to_string(tool_output_chars) + " characters; full output remains in durable message " +
                          message.message_id + " and its receipt]";
    }
    return out;
}

// A tool that needs no explicit approval is shown as "permission-policy", not as free of approval.
std::vector<std::string> render_quarn_tool_registry_lines(const std::vector<QuarnRegistryTool>& tools) {
    std::vector<std::string> lines;
    for (const auto& tool : tools)
        lines.push_back("- " + tool.tool_id + " | " + tool.display_name + " | source=" + tool.source +
                        " | capability=" + tool.capability + " | risk=" + tool.risk +
                        " | approval=" + (tool.requires_approval ? "required" : "permission-policy") +
                        " | proof=" + (tool.proof_required ? "required" : "optional") + " | " + tool.description);
    return lines;
}

// Keeps the order of the tools and silently leaves out those that are disabled or whose schema is
// not a JSON object, as well as memory.read when reading is not allowed.
std::vector<quarn::ProviderToolDefinition> build_provider_tool_definitions(const std::vector<QuarnRegistryTool>& tools,
                                                                          bool memory_read_allowed) {
    std::vector<quarn::ProviderToolDefinition> definitions;
    for (const auto& tool : tools) {
        if (!tool.enabled || !tool.parameter_schema.is_object()) continue;
        if (tool.tool_id == "memory.read" && !memory_read_allowed) continue;
        definitions.push_back({tool.tool_id, tool.description, tool.parameter_schema});
    }
    return definitions;
}

std::string build_no_progress_guard_instruction(std::string_view tool_id, std::uint64_t repeat_count) {
    return "Quarn no-progress guard: tool '" + std::string(tool_id) +
           "' has repeated with identical arguments and identical results " + std::to_string(repeat_count) +
           " times. Do not issue the same call again. Re-plan with different evidence, different arguments, or "
           "return an honest final answer.";
}

std::string build_forced_final_instruction(std::string_view note) {
    return "Quarn native forced-final phase\nNo tools are callable in this phase. Do not emit tool_calls or claim "
           "unreceipted work.\nReturn grounded final user-visible text from the durable receipts already in the "
           "conversation.\nExplicitly tell the user: " +
           std::string(trim_unicode_whitespace(note)) +
           "\nIf more work is needed, say so plainly without claiming it ran.";
}

// Picks groups from the newest back, then emits the kept ones oldest first, behind a note if
// anything was elided. The newest group is kept whatever its size. With a budget of 100, a window
// of 3 and sizes 60, 50 and 30 from the newest back, 60 is kept, 50 exceeds the remaining 40 and
// is elided, and 30 is still kept: an oversized group does not end the scan.
Result<QuarnHistoryWindow> build_quarn_history_window(const std::vector<QuarnMessage>& stored,
                                                      std::int64_t recent_groups, std::int64_t tool_output_chars) {
    auto groups = TRY(context_history_groups(stored, tool_output_chars));
    // At least 1, so a zero or negative setting still keeps the newest group.
    const std::size_t window = static_cast<std::size_t>(std::max<std::int64_t>(recent_groups, 1));
    std::vector<bool> kept(groups.size(), false);
    std::vector<std::string> elided;
    std::size_t total = 0;
    bool any_kept = false;
    std::size_t visited = 0;
    for (std::size_t back = groups.size(); back-- > 0; ++visited) {
        const auto& group = groups[back];
        // The first test guards the subtraction: after a newest group of 150 against a budget of
        // 100, budget minus total would wrap to a huge value and let everything fit.
        const bool fits =
            total <= kQuarnContextCharacterBudget && group.characters <= kQuarnContextCharacterBudget - total;
        if (visited < window && (!any_kept || fits)) {
            kept[back] = true;
            any_kept = true;
            total = group.characters > std::numeric_limits<std::size_t>::max() - total
                        ? std::numeric_limits<std::size_t>::max()
                        : total + group.characters;
        } else {
            elided.insert(elided.end(), group.ids.begin(), group.ids.end());
        }
    }
    // Groups were collected newest first; reversing puts the older ones in front, so a capped list
    // names the oldest.
    std::reverse(elided.begin(), elided.end());
    QuarnHistoryWindow out;
    out.elided_count = static_cast<std::int64_t>(elided.size());
    if (!elided.empty()) out.messages.push_back(context_system_message(context_compaction_note(elided)));
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (kept[i])
            for (auto& message : groups[i].messages) out.messages.push_back(std::move(message));
    return out;
}

// A null history or settings pointer means the value is loaded for this call alone. A history
// passed in is extended first and keeps its full messages, since the window is built from copies.
Result<QuarnProviderRequest> build_quarn_provider_request(const QuarnRunContext& context, const QuarnRun& run,
                                                          bool include_tools,
                                                          const std::optional<std::string>& instruction,
                                                          const std::optional<QuarnToolAllowlist>& allowed_tools,
                                                          QuarnRunHistory* history,
                                                          const QuarnRuntimeSettings* settings) {
    QuarnStore& store = *context.store;
    auto identity = TRY(read_quarn_identity(store));
    // Declared outside the branch because settings may point into it until the window is built.
    std::optional<QuarnRuntimeSettings> read_settings;
    if (!settings) settings = &read_settings.emplace(TRY(read_quarn_run_settings(store, run.run_id)));
    QuarnRunHistory loaded;
    if (!history) history = &loaded;
    TRY(extend_quarn_run_history(store, run, *history));

    auto window = TRY(build_quarn_history_window(history->messages, settings->context_recent_iterations,
                                                 settings->context_tool_output_chars));

    QuarnProviderRequest request;
    request.chat.model = run.model;
    request.elided_count = window.elided_count;

    std::vector<QuarnRegistryTool> offered;
    for (auto& tool : TRY(list_enabled_quarn_registry_tools(store))) {
        if (tool.tool_id == "memory.read" && !run.allow_memory_read) continue;
        if (allowed_tools && !allowed_tools->contains(tool.tool_id)) continue;
        offered.push_back(std::move(tool));
    }
    // Read after the filters above, so only tools still on offer are looked up.
    const auto permissions = TRY(read_quarn_tool_permissions_of(store, offered));
    std::erase_if(offered, [&](const QuarnRegistryTool& tool) {
        const auto& permission = permissions.at(tool.tool_id);
        return !permission.enabled || permission.approval_mode == "deny";
    });

    auto& messages = request.chat.messages;
    messages.push_back(context_system_message(
        "You are " + identity.display_name + ". Your immutable native ORVEL identity is 'quarn'. Personality: " +
        identity.personality +
        ". Hermes, OpenClaw, and Codex are external tools/hands, never additional native identities. Do not claim a "
        "tool succeeded without a durable receipt."));
    // The registry text is sent even when include_tools is false; that flag governs only the
    // definitions at the end.
    const auto lines = render_quarn_tool_registry_lines(offered);
    if (!lines.empty()) {
        std::string joined;
        for (const auto& line : lines) {
            if (!joined.empty()) joined += "\n";
            joined += line;
        }
        std::string registry =
            "QuarnToolRegistry:\n" + joined +
            "\nOnly these registry-rendered capabilities are callable. Approval-required tools stage a preview and do "
            "not commit until the user approves.";
        // The file tools take paths inside this root; a model that is not told it
        // has no absolute path to give.
        if (context.tool_environment)
            registry += "\nWorkspace root: " + context.tool_environment->root.string() + ". Paths may be relative to it.";
        messages.push_back(context_system_message(std::move(registry)));
    }
    if (context.persona_message)
        if (auto persona = context.persona_message()) messages.push_back(context_system_message(*persona));
    // Memory that is empty or only whitespace adds no message.
    const std::string_view memory = trim_unicode_whitespace(context.supporting_memory);
    if (!memory.empty()) messages.push_back(context_system_message("SupportingMemory:\n" + std::string(memory)));
    for (auto& message : window.messages) messages.push_back(std::move(message));
    // Comes after the history, so it is the last message in the request. A blank instruction is
    // dropped; any other is sent untrimmed.
    if (instruction && !trim_unicode_whitespace(*instruction).empty())
        messages.push_back(context_system_message(*instruction));

    // Built from the same offered list as the registry text, so no tool gets a definition without
    // being described there. A described tool whose schema is not an object still gets none.
    if (include_tools) request.chat.tool_definitions = build_provider_tool_definitions(offered, run.allow_memory_read);
    return request;
}

}  // namespace orvel
