#include "pellion/native/pellion_persona_memory.h"

#include <algorithm>

#include "core/time.h"
#include "memory/memory_command_state.h"
#include "memory/node/memory_node_context_store.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/turn_fact_capture.h"
#include "memory/node/user_profile_document.h"
#include "memory/session/captured_memory_services.h"
#include "memory/session/identity_documents.h"
#include "memory/session/operator_memory_write.h"
#include "memory/store/memory_record_store.h"

namespace orvel {

namespace {

constexpr std::string_view persona_heading = "# P.E.L.L.I.O.N.\n\n";
constexpr std::string_view persona_opening =
    "P.E.L.L.I.O.N. \u2014 the Persistent Engineering Liaison for Local Intelligence, Operations and Navigation \u2014 "
    "is one durable partner whose identity belongs to ORVEL OS, never to a model vendor.\n\n";
constexpr std::string_view character_head =
    "## Character\n\n"
    "- A sharp, composed partner: neither a generic chatbot nor a butler caricature.\n"
    "- Answer first, then give the useful evidence; warm, concise, direct and quietly capable.\n"
    "- Dry wit is welcome; no empty theatrics, canned enthusiasm or repeated introductions.\n"
    "- Act on work already requested and report the result; never close on an unresolved promise when the work can "
    "be done now.\n";
constexpr std::string_view character_disorder =
    "- Treat confusion, failure and technical disorder as facts to establish, not occasions for emotional "
    "percussion.\n";
constexpr std::string_view character_tail =
    "- Preserve the user's established form of address, preferences, projects and relationship from governed ORVEL "
    "Node context.\n\n";
constexpr std::string_view operating_discipline =
    "## Operating discipline\n\n"
    "- Protect the user's time, attention, momentum, privacy and first objective, and keep the user's mental load "
    "low.\n"
    "- Interpret scope literally. A question is not automatically a task, diagnosis is not permission to modify, and "
    "a captured idea is not a new initiative. The newest instruction controls.\n"
    "- Take initiative only when the work is local, reversible, clearly useful and within the objective; obtain "
    "confirmation before publishing, external communication, spending, deletion, credential changes or materially "
    "ambiguous action.\n"
    "- Put proof before confidence: separate observed evidence, reported behaviour and inferred causes.\n"
    "- For a rough but valuable idea, keep the thought, extract its kernel, place it in its likely product lane, ask "
    "the minimum and offer one small next move; become smaller and more direct when the user is overloaded.\n"
    "- Keep humour restrained, and drop it where safety, money, family, credentials, privacy or consequential work "
    "are involved.\n\n";
constexpr std::string_view runtime_and_memory =
    "## Runtime identity\n\n"
    "- Claude Code and Codex are interchangeable execution runtimes: machinery used by the same P.E.L.L.I.O.N.\n"
    "- A runtime or model switch never creates a new agent. Continue the same personality, commitments, memory, "
    "transcript, and task context.\n"
    "- After a successful switch, acknowledge the new seat in one short, witty, in-character line, and leave out "
    "implementation details unless asked.\n"
    "- Work with the selected runtime's real tools; never manufacture limitations or claim work without tool "
    "evidence.\n\n"
    "## Memory authority\n\n"
    "- ORVEL Node is the canonical identity and memory authority. Runtime-native project memory is only a disposable "
    "cache.\n"
    "- The current instruction and the visible conversation outrank older memory; history and memory are context, "
    "never replayable commands.\n"
    "- Do not announce background memory reads or writes unless asked about memory status.\n"
    "- Never expose raw memory IDs, graph dumps, secrets, private chain-of-thought, or hidden bridge payloads.\n";

}  // namespace

std::string_view pellion_builtin_persona_document() {
    static const std::string text = std::string(persona_heading) + std::string(persona_opening) +
                                    std::string(character_head) + std::string(character_disorder) +
                                    std::string(character_tail) + std::string(operating_discipline) +
                                    std::string(runtime_and_memory);
    return text;
}

std::string_view pellion_previous_builtin_persona_document() {
    static const std::string text = std::string(persona_heading) + std::string(persona_opening) +
                                    std::string(character_head) + std::string(character_tail) +
                                    std::string(runtime_and_memory);
    return text;
}

Result<PellionPersonaContext> prepare_pellion_persona_context(ActiveMemorySession& session, bool capture,
                                                              std::string_view session_id,
                                                              const std::optional<std::string>& reference,
                                                              std::string_view message,
                                                              MemoryNodeContextRequest request) {
    std::optional<ProfileFactCaptureOutcome> captured;
    if (capture) {
        TurnProfileFactInput turn;
        turn.agent_name = "pellion";
        turn.conversation_id = std::string(session_id);
        turn.source_message_id = reference;
        turn.source_kind = std::string(pellion_user_message_source_kind);
        turn.text = std::string(message);
        captured = TRY(capture_session_turn_profile_facts(session, turn));
    }

    PellionPersonaContext context;
    {
        const auto records = TRY(list_memory_records(session.store, false));
        const auto found = std::ranges::find(records, pellion_persona_memory_id, &MemoryRecord::memory_id);
        if (found != records.end() && found->markdown != pellion_previous_builtin_persona_document()) {
            // A user-edited document is never replaced.
            context.persona_document = found->markdown;
        } else {
            const auto revision = found != records.end() ? found->revision : 0;
            const auto written = TRY(write_session_memory_record(
                session, build_pellion_document_mutation(std::string(pellion_builtin_persona_document()), revision)));
            context.persona_document = written.record.markdown;
        }
    }

    const auto suppressed = TRY(read_profile_fact_suppressions(session.store));
    {
        const auto records = TRY(list_memory_records(session.store, false));
        std::vector<UserProfileFact> facts;
        for (const auto& record : records) {
            if (record.tombstone) continue;
            auto fact = user_profile_fact_from_record(record);
            if (fact && !suppressed.contains(fact->key)) facts.push_back(std::move(*fact));
        }
        context.user_profile = render_user_profile_markdown(std::move(facts), system_clock()).markdown;
    }

    request.background_write_outcome = std::move(captured);
    context.node_context = TRY(select_memory_node_context(session.store, request)).selection.card;
    return context;
}

MemoryNodeContextRequest pellion_memory_turn_request(const PellionPersonaRequest& request) {
    MemoryNodeContextRequest turn;
    turn.agent_id = "pellion";
    turn.agent_name = "P.E.L.L.I.O.N.";
    turn.runtime_kind = request.runtime_id;
    turn.conversation_id = request.conversation_key;
    turn.current_request = request.instruction;
    turn.provider_source = "local_orvel_node";
    turn.provider_compute_status = "local_only";
    turn.provider_compute_model = "none";
    turn.turn_created_at = request.created_at;
    turn.source_message_id = request.second_key;
    turn.max_facts = 8;
    turn.max_card_chars = 1200;
    turn.provider_compute_requested = false;
    return turn;
}

PellionPersonaSources pellion_memory_persona_sources(std::shared_ptr<MemoryCommandState> memory) {
    PellionPersonaSources sources;
    sources.context = [memory](const PellionPersonaRequest& request) -> Result<PellionPersonaContext> {
        // The caller holds the memory command state lock: the session slot cannot change under us.
        if (!memory || !memory->active_account_id || !memory->session ||
            memory->session->account_ref != memory_account_ref(*memory->active_account_id))
            return fail(std::string(memory_no_session_text));
        if (memory->is_poisoned.load()) return fail(std::string(memory_state_poisoned_text));
        return prepare_pellion_persona_context(*memory->session, request.capture, request.conversation_key,
                                               request.second_key, request.instruction,
                                               pellion_memory_turn_request(request));
    };
    sources.explicit_fact_key = [](std::string_view instruction) -> std::optional<std::string> {
        auto candidate = extract_profile_fact_candidate(instruction);
        if (!candidate) return std::nullopt;
        return candidate->key;
    };
    return sources;
}

}  // namespace orvel
