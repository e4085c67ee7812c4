/*
 * Answers the messages screen: a snapshot of all conversations, one page of a single conversation,
 * queueing and retrying outbound messages, and avatar images as data URLs. Each public operation
 * on the database takes an account authority lock, captures the signed-in account and does its
 * work for that account; the reads and the retry confirm it again before they hand anything back.
 * The snapshot is put together as text from a part that can be kept and a fresh time. Queueing and
 * retrying ring the doorbell after their lock is released.
 */
#include "ombrel/messages/message_commands.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/base64.h"
#include "core/json.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/messages/message_read_model.h"
#include "ombrel/messages/message_snapshot_keep.h"

namespace orvel {

namespace message_commands {

// Turns a missing authority into the sign-in-required error, so callers can use the result without
// testing for an empty one.
Result<AccountAuthority> current_authority(WorkspaceDatabase& db) {
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(std::string(kAccountAuthoritySignInRequired));
    return *authority;
}

// The values come from plain json, which sorts its members by name, so they keep that sorted order
// inside the ordered list. No values give an empty array, not null.
nlohmann::ordered_json json_list(const std::vector<nlohmann::json>& values) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& value : values) list.push_back(nlohmann::ordered_json(value));
    return list;
}

// An item that cannot be written becomes null in its place, so the list stays as long as its
// input.
nlohmann::ordered_json outbox_list(const std::vector<OmbrelMessagesOutboxItem>& items) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : items) list.push_back(ombrel_outbox_item_json(item));
    return list;
}

// RFC 6838 restricted-name characters.
bool is_media_token(std::string_view text) {
    if (text.empty() || text.size() > 127) return false;
    // The cast keeps bytes above 127 from reaching isalnum as negative numbers, for which its
    // behaviour is undefined.
    const auto first = static_cast<unsigned char>(text.front());
    if (!std::isalnum(first)) return false;
    for (const unsigned char c : text)
        if (!std::isalnum(c) && std::string_view("!#$&-^_.+").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    return true;
}

}  // namespace message_commands

// Zero gives JSON null, so a view that stores the result still has its warning member, with
// nothing in it.
nlohmann::ordered_json ombrel_messages_warning_json(std::uint64_t degraded) {
    if (degraded == 0) return nullptr;
    nlohmann::ordered_json warning = nlohmann::ordered_json::object();
    warning["code"] = "continuity_snapshot_degraded";
    warning["degradedRowCount"] = degraded;
    warning["message"] = fmt::format(
        "{} protected continuity row(s) could not be revealed and were omitted or shown with limited identity.",
        degraded);
    return warning;
}

// Writes the item to text and parses that back into ordered JSON, which keeps the members in the
// order written. If either step fails the result is null, not an error.
nlohmann::ordered_json ombrel_outbox_item_json(const OmbrelMessagesOutboxItem& item) {
    // The item's own writer fixes the member order; a value it refuses never reached the outbox.
    const auto text = OmbrelMessagesOutboxItem_write_json(item);
    if (!text) return nullptr;
    auto parsed = parse_json_strict_ordered(*text);
    return parsed ? std::move(*parsed) : nlohmann::ordered_json(nullptr);
}

namespace message_commands {

// The snapshot but its time of reading: what a kept one answers again.
struct SnapshotRead {
    nlohmann::ordered_json head;    // contactsAgents, conversations, outbox, warning
    nlohmann::ordered_json counts;  // outboxCounts
    std::uint64_t degraded = 0;     // rows the warning counts
};

// Gathers what the snapshot shows for one account inside a single read transaction, then builds
// the JSON after the transaction has ended. The time of reading is left out, because the caller
// adds it for each answer.
Result<SnapshotRead> read_snapshot_rows(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                        const AccountAuthority& authority) {
    const auto& account = authority.active_account_ref;
    // One read for all that follows: every query sees the same rows, and the
    // file's locks are taken once, not once a statement.
    auto reading = TRY(db::Transaction::deferred(db));
    // Conversations come newest first, and the id settles ties, so rows with equal times keep a
    // stable order. Those marked as tombstones are left out.
    const auto ids = TRY(db.query_all(
        "SELECT conversation_id FROM ombrel_continuity_conversations WHERE owner_account_ref = ?1 AND tombstone = 0 "
        "ORDER BY updated_at DESC, conversation_id ASC",
        [](const db::Statement& row) { return row.column_text(0); }, account));
    // The cache is local, so keys opened for these summaries are not carried over to the next
    // snapshot.
    ContinuityDataKeyCache opened_keys;
    auto summaries = TRY(read_ombrel_conversation_summaries(db, data_keys, account, ids, opened_keys));
    std::uint64_t degraded = 0;
    nlohmann::ordered_json conversations = nlohmann::ordered_json::array();
    // Take three conversations: one shown with no degraded rows, one shown with 2, and one omitted
    // that reports 0. The count goes 0, 2, 3, and two conversations are listed.
    for (auto& read : summaries) {
        degraded += read.degraded;
        // An omitted conversation counts once, whether or not a row of it was counted.
        if (read.summary) conversations.push_back(std::move(*read.summary));
        else if (read.degraded == 0) ++degraded;
    }
    const auto contacts = TRY(read_ombrel_contacts_agents(db, data_keys, account));
    // The page shows no delivered item from here: the snapshot keeps its size whatever the outbox holds.
    const auto outbox = TRY(read_selected_message_outbox_items(
        db, data_keys, authority, {.newest_undelivered = kListedUndeliveredItems}, std::nullopt));
    // Counted separately from the list above, which is capped, so the totals can be larger than
    // the number of items shown.
    const auto counts = TRY(count_message_outbox_items(db, authority));
    TRY(reading.commit());
    SnapshotRead read;
    // Ordered JSON keeps members as inserted, so this sequence is the one in the final text. It
    // must stay an object with at least one member, because the snapshot's text is continued from
    // it with a comma.
    read.head = nlohmann::ordered_json::object();
    read.head["contactsAgents"] = json_list(contacts);
    read.head["conversations"] = std::move(conversations);
    read.head["outbox"] = outbox_list(outbox);
    read.head["warning"] = ombrel_messages_warning_json(degraded);
    read.degraded = degraded;
    // Pending is whatever is not delivered, in whatever other status: a total of 12 with 9
    // delivered gives 3.
    read.counts = {{"total", counts.total}, {"delivered", counts.delivered}, {"pending", counts.total - counts.delivered}};
    return read;
}

// The messages reads hold the transition lock in its shared mode from the
// authority's capture to its last check: no sign-in or sign-out runs meanwhile,
// and the other screens' reads, which share it too, do not wait out a phone's
// thousand conversations.
Result<AccountAuthority> capture_authority(WorkspaceDatabase& db) { return current_authority(db); }

Status confirm_authority(WorkspaceDatabase& db, const AccountAuthority& authority) {
    return require_unchanged_account_authority(db, authority);
}

// Dumping throws on strings that are not valid UTF-8, and stored text may hold such bytes. The
// exception is turned into a failed result here, so it does not pass through the callers.
Result<std::string> dump_json(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
}

}  // namespace message_commands

// Joins three pieces into one JSON object: the head without its closing brace, the current time,
// and the outbox counts as the tail. Head and tail can come from a kept snapshot; the time is
// written anew for every answer.
Result<std::string> read_ombrel_messages_snapshot_text(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                       const Clock& clock) {
    using namespace message_commands;
    auto guard = TRY(lock_account_authority_for_reading());
    const auto authority = TRY(capture_authority(db));
    // Taken before the rows are read, so a write landing in between can leave newer rows under the
    // older stamp, but not older rows under a newer one.
    const auto stamp = TRY(stamp_messages_snapshot(db, authority));
    // The reading is passed as a callback, so its queries run when kept_messages_snapshot calls
    // for them. A failure in it comes back through the result.
    const auto kept = TRY(kept_messages_snapshot(stamp, [&]() -> Result<KeptMessagesSnapshot> {
        const auto read = TRY(read_snapshot_rows(db, data_keys, authority));
        auto head = TRY(dump_json(read.head));
        head.pop_back();  // the closing brace: the members that follow go after it
        return KeptMessagesSnapshot{std::move(head), TRY(dump_json(read.counts)), read.degraded != 0};
    }));
    std::string text;
    // Dumping the time as a JSON string adds the quotes, so it can be appended as it is.
    const auto at = nlohmann::ordered_json(now_rfc3339_utc(clock)).dump();
    // The fixed pieces below take 13, 16 and 1 bytes, 30 in all, so 32 covers them and the text is
    // not moved while it grows.
    text.reserve(kept->head.size() + at.size() + kept->tail.size() + 32);
    text += kept->head;
    text += ",\"updatedAt\":";
    text += at;
    text += ",\"outboxCounts\":";
    text += kept->tail;
    text += '}';
    // The last step before returning: if the account is no longer the captured one, the finished
    // text is dropped and an error returned.
    TRY(confirm_authority(db, authority));
    return text;
}

// Reads one page of a conversation and whatever belongs to the messages on it. The messages come
// first, because their ids decide which cards, attachments and outbox items are looked up
// afterwards. Bad arguments are refused before the transaction is opened.
Result<nlohmann::ordered_json> read_ombrel_messages_conversation(WorkspaceDatabase& db,
                                                                 OsKeyringKeyStore& data_keys,
                                                                 std::string_view conversation_id,
                                                                 const OmbrelMessagePageRequest& page) {
    using namespace message_commands;
    auto guard = TRY(lock_account_authority_for_reading());
    const auto authority = TRY(current_authority(db));
    const auto& account = authority.active_account_ref;
    if (!is_outbound_contract_identifier(conversation_id))
        return fail("conversationId is not a continuity contract identifier");
    if (page.before && !is_outbound_contract_identifier(*page.before))
        return fail("before is not a continuity contract identifier");
    // A missing limit is passed on as missing; a given one may be anything from 1 to
    // kLargestMessagePage, both included.
    if (page.limit && (*page.limit < 1 || *page.limit > kLargestMessagePage))
        return fail(fmt::format("limit is not between 1 and {}", kLargestMessagePage));
    // One read for all that follows: it runs beside the sync, and sees each of its writes whole or not at all.
    auto reading = TRY(db::Transaction::deferred(db));
    std::uint64_t degraded = 0;
    auto summary = TRY(read_ombrel_conversation_summary(db, data_keys, account, conversation_id, degraded));
    if (!summary) return fail("The requested continuity conversation was not found.");
    auto messages = TRY(read_ombrel_conversation_message_page(
        db, data_keys, account, conversation_id, {page.before, page.limit}));
    // The ids must be collected before the messages are moved into the view. A request without a
    // before cursor counts as the newest page.
    const OmbrelMessagePageScope scope{.message_ids = collect_ombrel_message_ids(messages.messages),
                                       .newest = !page.before};
    const auto rich = TRY(read_ombrel_conversation_cards(db, data_keys, account,
                                                         "ombrel_continuity_rich_message_blocks", conversation_id, scope));
    const auto tools = TRY(
        read_ombrel_conversation_cards(db, data_keys, account, "ombrel_continuity_tool_cards", conversation_id, scope));
    const auto thinking = TRY(read_ombrel_conversation_cards(
        db, data_keys, account, "ombrel_continuity_active_thinking_cards", conversation_id, scope));
    // Receipts are looked up with the ids of the tool cards just read, so the cards have to come
    // first. A card without a string cardId adds nothing to the list.
    std::vector<std::string> tool_card_ids;
    for (const auto& card : tools)
        if (const auto id = card.find("cardId"); id != card.end() && id->is_string()) tool_card_ids.push_back(*id);
    const auto receipts = TRY(read_ombrel_conversation_receipts(db, data_keys, account, conversation_id, tool_card_ids));
    const auto attachments = TRY(read_ombrel_message_attachments(db, data_keys, account, *scope.message_ids));
    // A message's outbox item is the one of its own event; the newest page also
    // lists what still waits for the phone, whichever message it carries.
    const OutboxItemSelection selection{
        .event_ids = TRY(read_ombrel_entity_event_ids(db, account, *scope.message_ids)),
        .newest_undelivered = scope.newest ? kListedUndeliveredItems : 0};
    const auto outbox =
        TRY(read_selected_message_outbox_items(db, data_keys, authority, selection, std::string(conversation_id)));
    // The count is given neither cursor nor limit, so messageCount speaks for the conversation and
    // not for the page.
    const auto total = TRY(count_ombrel_conversation_messages(db, account, conversation_id));
    TRY(require_unchanged_account_authority(db, authority));
    TRY(reading.commit());

    nlohmann::ordered_json view = nlohmann::ordered_json::object();
    view["summary"] = std::move(*summary);
    // Moves the message list alone; has_earlier in the same struct is still read further down.
    view["messages"] = std::move(messages.messages);
    view["richBlocks"] = json_list(rich);
    view["toolCards"] = json_list(tools);
    view["activeThinkingCards"] = json_list(thinking);
    view["receipts"] = json_list(receipts);
    view["attachments"] = json_list(attachments);
    view["outbox"] = outbox_list(outbox);
    view["hasEarlier"] = messages.has_earlier;
    view["messageCount"] = total;
    return view;
}

// Identity and signing key are fetched before the transition lock is taken, so sign-in and
// sign-out do not wait for that work. The account is captured under the lock, right before the
// message is queued for it.
Result<OmbrelMessagesOutboxItem> queue_ombrel_messages_outbound(WorkspaceDatabase& db, MessageCommandKeys keys,
                                                                const OmbrelOutboundMessageInput& input,
                                                                const Clock& clock, const OutboxDoorbellRing& ring) {
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
    const auto signing_key = TRY(with_installation_signing_key(identity, keys.signing_keys));
    // The lambda bounds the lock: the guard is gone when it returns, so the doorbell rings without
    // it. A ring callback that needs the same lock would otherwise wait on its own caller.
    auto item = [&]() -> Result<OmbrelMessagesOutboxItem> {
        auto guard = TRY(lock_account_authority_transition());
        const auto authority = TRY(require_account_authority(db));
        return queue_ombrel_outbound_message(db, keys.data_keys, input, OutboundMessageSigner{identity, signing_key},
                                             authority, "queued", true, clock);
    }();
    // Rings for a queued message alone, and an empty callback is skipped.
    if (item && ring) ring(item->event.event_id);
    return item;
}

// Puts an undelivered outbox item back to "queued" and clears its last error. The event inside is
// not touched, so it goes out again under the same event id.
Result<OmbrelMessagesOutboxItem> retry_ombrel_messages_outbox(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                              std::string_view event_id, const Clock& clock,
                                                              const OutboxDoorbellRing& ring) {
    using namespace message_commands;
    auto item = [&]() -> Result<OmbrelMessagesOutboxItem> {
        auto guard = TRY(lock_account_authority_transition());
        const auto authority = TRY(current_authority(db));
        // An immediate transaction takes SQLite's write lock at the start, so no other connection
        // can change the item between the read and the rewrite.
        auto transaction = TRY(db::Transaction::immediate(db));
        // The steps that may fail sit in an inner lambda, so whichever error they give passes
        // through the one rollback below.
        auto updated = [&]() -> Result<OmbrelMessagesOutboxItem> {
            auto items = TRY(read_message_outbox_items(db, data_keys, authority, std::nullopt));
            const auto found = std::find_if(items.begin(), items.end(), [&](const OmbrelMessagesOutboxItem& entry) {
                return entry.event.event_id == event_id;
            });
            if (found == items.end()) return fail("The requested desktop outbox event was not found.");
            // Any other status is accepted, so retrying an item that is already queued just renews
            // its time.
            if (found->status == "delivered") return fail("Delivered desktop outbox events cannot be requeued.");
            found->status = "queued";
            found->last_error.reset();
            found->updated_at = now_rfc3339_utc(clock);
            TRY(rewrite_message_outbox_item(db, data_keys, authority, *found));
            // Checked after the rewrite but before the commit, so a changed account undoes the
            // rewrite.
            TRY(require_unchanged_account_authority(db, authority));
            return std::move(*found);
        }();
        // The rollback's own result is dropped on purpose: the caller should see the error that
        // led to it.
        if (!updated) {
            (void)transaction.rollback();
            return updated;
        }
        TRY(transaction.commit());
        return updated;
    }();
    if (item && ring) ring(item->event.event_id);
    return item;
}

std::optional<std::string> continuity_avatar_data_url(std::string_view content_type, std::string_view bytes) {
    using message_commands::is_media_token;
    constexpr std::string_view kImage = "image/";
    // Only a plain image type: parameters, other types or script-capable SVG would change what the URL is.
    if (!content_type.starts_with(kImage)) return std::nullopt;
    const auto subtype = content_type.substr(kImage.size());
    // "image/png" leaves "png" and passes, while "image/png;q=1" fails because neither ';' nor '='
    // is a token character.
    if (!is_media_token(subtype)) return std::nullopt;
    // Media types ignore case, so the comparison is made on a lowered copy and "image/SVG+XML" is
    // refused too. The URL keeps the type as it was given.
    std::string lowered(subtype);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "svg+xml") return std::nullopt;
    return "data:" + std::string(content_type) + ";base64," + base64_encode(bytes);
}

// Success with no URL means either that the account has no asset under this reference or that its
// type was refused; the two are not told apart. Failures are kept for the lock, the account and
// the query.
Result<std::optional<std::string>> read_continuity_avatar_asset(WorkspaceDatabase& db, std::string_view reference) {
    using namespace message_commands;
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(current_authority(db));
    TRY(require_unchanged_account_authority(db, authority));
    struct Asset {
        std::string content_type;
        db::Blob bytes;
    };
    const auto asset = TRY(db.query_optional(
        "SELECT content_type, bytes FROM ombrel_continuity_avatar_assets WHERE owner_account_ref = ?1 AND ref = ?2",
        [](const db::Statement& row) { return Asset{row.column_text(0), row.column_blob(1)}; },
        authority.active_account_ref, reference));
    std::optional<std::string> url;
    // The view borrows the asset's bytes, which live until the function returns, and the URL is a
    // copy of its own.
    if (asset)
        url = continuity_avatar_data_url(
            asset->content_type,
            std::string_view(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()));
    TRY(require_unchanged_account_authority(db, authority));
    return url;
}

}  // namespace orvel
