/*
 * Plain text transformations without state: one appends slug characters to a caller's string, the
 * other two build new column lists and leave their input as it was.
 */
#include "ombrel/bridges/continuity_naming.h"

namespace orvel {

// Appends without clearing out first. The four bytes of "aÉ9" add "a-9", since the two bytes of É
// give one dash.
void map_continuity_slug_characters(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
            out.push_back(static_cast<char>(byte));
            continue;
        }
        out.push_back('-');
        // A multi-byte character is one character: skip its continuation bytes.
        while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
}

std::vector<std::string> list_legacy_claim_columns(const std::vector<std::string>& columns) {
    std::vector<std::string> out;
    for (const auto& column : columns)
        if (column != "owner_account_ref") out.push_back(column);
    return out;
}

// Keeps the owner column if it is in the list: "id" becomes "legacy.id", and nothing is dropped
// here.
std::vector<std::string> prefix_legacy_claim_columns(const std::vector<std::string>& columns) {
    std::vector<std::string> out;
    out.reserve(columns.size());
    for (const auto& column : columns) out.push_back("legacy." + column);
    return out;
}

}  // namespace orvel
