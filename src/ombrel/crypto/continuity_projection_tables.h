#pragma once
// The message projection tables whose display data is sealed into one
// protected_json column per row: a closed list, so no table or column name that
// reaches SQL ever comes from input.
#include <array>
#include <string_view>

namespace orvel {

enum class ContinuityProjectionTable {
    contacts_agents,
    conversations,
    messages,
    rich_message_blocks,
    tool_cards,
    active_thinking_cards,
    attachments,
    receipt_projection,
};

struct ContinuityProjectionTableInfo {
    ContinuityProjectionTable table;
    std::string_view name;
    std::string_view key_column;
    std::string_view source_column;
    // The domain of its sealed values is "projection." and this label.
    std::string_view label;
    std::string_view scrub_assignments;
};

// In the order the sealing and the verification walk them; the participants
// table, keyed by two columns, follows them with its own steps.
inline constexpr std::array<ContinuityProjectionTableInfo, 8> kContinuityProjectionTables{{
    {ContinuityProjectionTable::contacts_agents, "ombrel_continuity_contacts_agents", "entity_id", "profile_json",
     "contact-agent", "display_name = NULL, profile_json = '{}'"},
    {ContinuityProjectionTable::conversations, "ombrel_continuity_conversations", "conversation_id", "metadata_json",
     "conversation", "metadata_json = '{}'"},
    {ContinuityProjectionTable::messages, "ombrel_continuity_messages", "message_id", "metadata_json", "message",
     "text = NULL, attachment_ids_json = '[]', metadata_json = '{}'"},
    {ContinuityProjectionTable::rich_message_blocks, "ombrel_continuity_rich_message_blocks", "card_id", "block_json",
     "card", "title = NULL, body = NULL, block_json = '{}'"},
    {ContinuityProjectionTable::tool_cards, "ombrel_continuity_tool_cards", "card_id", "card_json", "card",
     "card_json = '{}'"},
    {ContinuityProjectionTable::active_thinking_cards, "ombrel_continuity_active_thinking_cards", "card_id",
     "card_json", "card", "card_json = '{}'"},
    {ContinuityProjectionTable::attachments, "ombrel_continuity_attachments", "attachment_id", "metadata_json",
     "attachment", "title = NULL, file_name = NULL, metadata_json = '{}'"},
    {ContinuityProjectionTable::receipt_projection, "ombrel_continuity_receipt_projection", "receipt_id",
     "metadata_json", "receipt", "summary = NULL, artifact_ids_json = '[]', metadata_json = '{}'"},
}};

inline constexpr std::string_view kContinuityParticipantsTable = "ombrel_continuity_conversation_participants";

constexpr const ContinuityProjectionTableInfo& continuity_projection_table(ContinuityProjectionTable table) {
    return kContinuityProjectionTables[static_cast<std::size_t>(table)];
}

}  // namespace orvel
