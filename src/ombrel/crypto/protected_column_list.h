/*
 * Holds a constant table of table and column name pairs and no logic; a table with two protected
 * columns, such as ombrel_continuity_ledger, has one entry for each.
 */
#pragma once
// Every protected continuity column, in the order the passes walk them. Table
// and column names reach SQL only from this list.
#include <array>
#include <string_view>

namespace orvel {

// Both members are views that own nothing. The entries below point at string literals, which live
// as long as the program, so a copied entry stays valid.
struct ProtectedColumn {
    std::string_view table;
    std::string_view column;
};

// The count is part of the type: an extra row fails to build, but a removed row would leave an
// entry with empty names at the end, so change 17 together with the rows.
inline constexpr std::array<ProtectedColumn, 17> kProtectedContinuityColumns{{
    {"ombrel_continuity_ledger", "payload_json"},
    {"ombrel_continuity_ledger", "envelope_json"},
    {"ombrel_continuity_entities", "payload_json"},
    {"ombrel_continuity_idempotency", "receipt_json"},
    {"ombrel_continuity_receipts", "receipt_json"},
    {"ombrel_continuity_conflicts", "detail_json"},
    {"ombrel_continuity_blob_manifests", "encryption_json"},
    {"ombrel_continuity_blob_manifests", "manifest_json"},
    {"ombrel_continuity_contacts_agents", "protected_json"},
    {"ombrel_continuity_conversations", "protected_json"},
    {"ombrel_continuity_conversation_participants", "protected_json"},
    {"ombrel_continuity_messages", "protected_json"},
    {"ombrel_continuity_rich_message_blocks", "protected_json"},
    {"ombrel_continuity_tool_cards", "protected_json"},
    {"ombrel_continuity_active_thinking_cards", "protected_json"},
    {"ombrel_continuity_attachments", "protected_json"},
    {"ombrel_continuity_receipt_projection", "protected_json"},
}};

}  // namespace orvel
