#include "memory/memory_continuity_commands.h"

#include <fmt/format.h>

#include "memory/store/memory_row_readers.h"

namespace orvel {

std::filesystem::path memory_account_database_path(const MemoryCommandState& state, std::int64_t account_id) {
    return state.memory_folder / "accounts" / fmt::format("account.{}", account_id) / "orvel.db";
}

Result<MemoryContinuityEnvelope> sign_stored_memory_continuity_event(db::Connection& memory_db, std::string_view event_id,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view active_account_ref,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key) {
    const auto events = TRY(read_memory_continuity_event_json(memory_db));
    const auto found = std::find_if(events.begin(), events.end(),
                                    [&](const MemoryContinuityEvent& event) { return event.event_id == event_id; });
    if (found == events.end()) return fail("memory continuity event is unavailable or blocked by sync policy");
    TRY(verify_memory_continuity_signing_context(context, active_account_ref, found->source_device_id));
    const auto prepared = TRY(prepare_memory_continuity_event(*found, context));
    return sign_memory_continuity_envelope(prepared, key_id, signing_key);
}

Result<MemoryContinuityEnvelope> sign_memory_record_continuity_event(MemoryCommandState& state,
                                                                     ActiveMemorySession& session,
                                                                     std::string_view event_id,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key) {
    auto envelope = TRY(sign_stored_memory_continuity_event(session.store, event_id, context, session.account_ref,
                                                            key_id, signing_key));
    const auto position = std::make_pair(envelope.content.stream_id, envelope.content.stream_sequence);
    const auto signed_content = fmt::format("{}|{}", envelope.integrity.content_hash,
                                            envelope.integrity.previous_event_hash.value_or(""));
    const auto [entry, inserted] = state.signed_stream_positions.emplace(position, signed_content);
    if (!inserted && entry->second != signed_content)
        return fail(fmt::format("memory continuity streamSequence {} of {} was already signed for other content",
                                position.second, position.first));
    return envelope;
}

Result<MemoryContinuityEnvelope> sign_memory_continuity_event_in_session(
    MemoryCommandState& state, std::string_view event_id, const MemoryContinuitySigningContext& context,
    std::string_view key_id, const ed25519::PrivateKey& signing_key) {
    return with_active_memory_session(state, [&](ActiveMemorySession& session) {
        return sign_memory_record_continuity_event(state, session, event_id, context, key_id, signing_key);
    });
}

}  // namespace orvel
