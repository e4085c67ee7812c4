/*
 * Builds a ledger workspace that can queue desktop messages: it loads the installation identity
 * and its signing key, takes the account authority and appends one open conversation. The base
 * set-up has to run first, because the later steps use its database, data keys and clock. Tests
 * then go through queue, or queue_ok when success is expected, both drawing on the members filled
 * in SetUp. A row total taken before and after a call shows whether a refusal or rollback left
 * rows behind.
 */
#pragma once
// A signed-in workspace holding one conversation that the phone opened on its
// stream, ready for the desktop to queue replies into.
#include <optional>
#include <string>

#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/messages/outbound_message_queue.h"

namespace orvel::testing {

inline constexpr std::string_view kConversation = "conversation.one";
inline constexpr std::string_view kConversationStream = "stream.conversation.one";

inline OmbrelOutboundMessageInput outbound_input(std::string key, std::string text = "Hello phone") {
    OmbrelOutboundMessageInput input;
    input.conversation_id = std::string(kConversation);
    input.stream_id = std::string(kConversationStream);
    input.text = std::move(text);
    input.idempotency_key = std::move(key);
    return input;
}

class MessageOutboxWorkspace : public ContinuityLedgerWorkspace {
protected:
    void SetUp() override {
        ContinuityLedgerWorkspace::SetUp();
        identity_ = identity();
        auto key = with_installation_signing_key(*identity_, signing_keys_);
        ASSERT_TRUE(key) << key.error();
        key_.emplace(std::move(*key));
        authority_ = require_account_authority(db()).value();
        open_conversation(std::string(kConversation), std::string(kConversationStream));
    }

    void open_conversation(const std::string& conversation_id, const std::string& stream) {
        auto change = sample_change("event.open." + conversation_id, conversation_id,
                                    {{"conversationId", conversation_id}, {"participantIds", {"device.phone"}}});
        change.domain = "conversations.messages";
        change.event_type = "conversation.upserted";
        ASSERT_TRUE(append(stream, {change}));
    }

    // With own_transaction false the caller must already hold an immediate write transaction on
    // db(), and commits or rolls it back itself.
    Result<OmbrelMessagesOutboxItem> queue(const OmbrelOutboundMessageInput& input, std::string_view status = "queued",
                                           bool own_transaction = true) {
        return queue_ombrel_outbound_message(db(), data_keys_, input, OutboundMessageSigner{*identity_, *key_},
                                             authority_, status, own_transaction, clock_);
    }

    // A refusal is recorded as a test failure, and the default item returned lets the test run on
    // instead of stopping.
    OmbrelMessagesOutboxItem queue_ok(const OmbrelOutboundMessageInput& input) {
        auto item = queue(input);
        EXPECT_TRUE(item) << item.error();
        return item.value_or(OmbrelMessagesOutboxItem{});
    }

    // Sums the row counts of four tables, so inserts show here but an update in place does not.
    std::int64_t written_rows() {
        return count("SELECT (SELECT COUNT(*) FROM ombrel_continuity_ledger) + (SELECT COUNT(*) FROM "
                     "ombrel_continuity_receipts) + (SELECT COUNT(*) FROM ombrel_continuity_messages) + (SELECT "
                     "COUNT(*) FROM ombrel_continuity_entities)");
    }

    std::optional<OmbrelInstallationIdentity> identity_;
    std::optional<InstallationSigningKey> key_;
    AccountAuthority authority_;
};

}  // namespace orvel::testing
