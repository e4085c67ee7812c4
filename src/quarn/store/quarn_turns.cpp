/*
 * Turns a user's submission into a stored message and a run that answers it, or gives back what
 * the same request id produced before. Input is trimmed and checked first, so a rejected turn
 * never opens a transaction. Inside the transaction the lookup by request id chooses between
 * replay and first acceptance; the latter settles the conversation, inserts the message, loads the
 * provider state and creates the run last, since its snapshot needs all three.
 */
#include "quarn/store/quarn_turns.h"

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "core/text.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_provider_state.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

constexpr std::size_t kQuarnRequestIdMaxBytes = 300;

// Accepts a repeated request only when content, conversation and memory permission equal those
// stored; otherwise a client reusing an id would receive the answer to another question.
Result<AcceptedQuarnTurn> replay_quarn_turn(QuarnStore& store, const QuarnMessage& message, std::string_view content,
                                            std::string_view conversation_id, bool allow_memory_read) {
    constexpr std::string_view reused = "Quarn request id was reused with different turn input";
    if (message.content != content || message.conversation_id != conversation_id) return fail(reused);
    auto turn = TRY(find_quarn_turn_by_request_id(store, *message.request_id));
    // Message and run are committed together, so a message without a run is reported as an error
    // and no run is made for it here.
    if (!turn) return fail("Quarn request exists without its transactional run");
    if (turn->run.allow_memory_read != allow_memory_read) return fail(reused);
    // A run still queued is returned alone, as on first acceptance; in another status the whole
    // turn found goes back.
    if (turn->run.status == "queued") return AcceptedQuarnTurn{std::move(turn->run)};
    return AcceptedQuarnTurn{std::move(*turn)};
}

}  // namespace

std::string quarn_request_conversation_id(std::string_view trimmed_request_id) {
    return "quarn.conversation.request." + sha256_hex(trimmed_request_id);
}

Result<AcceptedQuarnTurn> accept_quarn_turn(QuarnStore& store, const QuarnTurnInput& input) {
    const std::string content(trim_unicode_whitespace(input.content));
    if (content.empty()) return fail("Quarn turn content is required");
    if (content.size() > kQuarnMessageMaxBytes) return fail("Quarn turn content exceeds 100000 characters");
    const std::string request_id(trim_unicode_whitespace(input.request_id.value_or("")));
    if (request_id.empty()) return fail("Quarn request id is required for crash-safe execution");
    if (request_id.size() > kQuarnRequestIdMaxBytes) return fail("Quarn request id exceeds 300 characters");
    const std::string named(trim_unicode_whitespace(input.conversation_id.value_or("")));
    const bool caller_named_conversation = !named.empty();
    // Deriving the id from the request id gives a retry without a conversation the same id again,
    // which the replay comparison depends on.
    const std::string conversation_id =
        caller_named_conversation ? named : quarn_request_conversation_id(request_id);
    // Resolved before the replay comparison, so an absent value and an explicit true count as the
    // same input.
    const bool allow_memory_read = input.allow_memory_read.value_or(true);

    return run_quarn_transaction(store.connection, [&]() -> Result<AcceptedQuarnTurn> {
        // Looked up under the write lock, so two simultaneous submissions of one id cannot both
        // find nothing.
        if (auto earlier = TRY(find_quarn_message_by_request_id(store, request_id)))
            return replay_quarn_turn(store, *earlier, content, conversation_id, allow_memory_read);
        // A named conversation is only read, never created; a failure in either branch leaves the
        // lambda and rolls back.
        if (caller_named_conversation)
            TRY(read_quarn_conversation_record(store, conversation_id));
        else
            TRY(write_quarn_conversation_row(store, conversation_id, kQuarnDefaultConversationTitle,
                                             "Unable to create deterministic Quarn conversation: "));
        auto message = TRY(insert_quarn_message(store, conversation_id, std::nullopt, request_id, "user", content,
                                                "submitted", nlohmann::json{{"source", "quarn.native"}}));
        auto provider = TRY(load_quarn_provider_state(store));
        QuarnRunSnapshot snapshot;
        snapshot.conversation_id = conversation_id;
        snapshot.requester_message_id = message.message_id;
        if (!trim_unicode_whitespace(provider.provider).empty()) snapshot.provider = provider.provider;
        snapshot.provider_method = provider.method;
        snapshot.credential_ref = provider.credential_ref;
        snapshot.model = provider.model;
        snapshot.privacy_policy = std::string(kQuarnRetrySafePrivacyPolicy);
        // The new message is both the requester and the end of the history the run is given.
        snapshot.history_cutoff_message_id = message.message_id;
        snapshot.allow_memory_read = allow_memory_read;
        return AcceptedQuarnTurn{TRY(create_quarn_run(store, snapshot))};
    });
}

}  // namespace orvel
