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

Result<MemoryContinuityEnvelope> sign_memory_continuity_event_for_active_session(
    MemoryCommandState& state, std::string_view event_id, const MemoryContinuitySigningContext& context,
    std::string_view key_id, const ed25519::PrivateKey& signing_key) {
    std::optional<PoisonableMutex::Guard> authority;
    if (state.lock_authority_transition) authority.emplace(TRY(state.lock_authority_transition()));
    std::lock_guard lock(state.mutex);
    if (!state.active_account_id) return fail("memory authorization denied: no active authenticated Vaskerune account");
    const std::string account_ref = fmt::format("account.{}", *state.active_account_id);
    if (state.authorize) TRY(state.authorize(account_ref));

    const auto path = memory_account_database_path(state, *state.active_account_id);
    std::error_code ignored;
    // No memory database yet means no stored event.
    if (!std::filesystem::exists(path, ignored))
        return fail("memory continuity event is unavailable or blocked by sync policy");
    auto memory_db = TRY(db::Connection::open(path, SQLITE_OPEN_READWRITE));
    auto envelope = TRY(sign_stored_memory_continuity_event(memory_db, event_id, context, account_ref, key_id, signing_key));

    const auto position = std::make_pair(envelope.content.stream_id, envelope.content.stream_sequence);
    const auto signed_content = fmt::format("{}|{}", envelope.integrity.content_hash,
                                            envelope.integrity.previous_event_hash.value_or(""));
    const auto [entry, inserted] = state.signed_stream_positions.emplace(position, signed_content);
    if (!inserted && entry->second != signed_content)
        return fail(fmt::format("memory continuity streamSequence {} of {} was already signed for other content",
                                position.second, position.first));
    return envelope;
}

}  // namespace orvel
