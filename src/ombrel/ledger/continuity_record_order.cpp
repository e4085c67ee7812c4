/*
 * Puts JSON records into display order and falls back to a manifest's own byte length when none
 * was found. Both parts read loosely: a member that is missing or of the wrong type counts as
 * empty or absent and raises no error. The sort applies the same comparison that other callers can
 * use on a single pair.
 */
#include "ombrel/ledger/continuity_record_order.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "core/text.h"

namespace orvel {

namespace {

// The view points into the record's own string, so it holds only while the record lives unchanged.
std::string_view text_member(const nlohmann::json& record, const char* name) {
    if (!record.is_object()) return {};
    const auto found = record.find(name);
    return found != record.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                       : std::string_view();
}

// An empty "displayName" is still used as the key; only a missing or non-string one falls back to
// "entityId".
std::string display_key(const nlohmann::json& record) {
    if (record.is_object()) {
        const auto name = record.find("displayName");
        if (name != record.end() && name->is_string()) return lower_ascii(name->get_ref<const std::string&>());
    }
    return lower_ascii(text_member(record, "entityId"));
}

}  // namespace

bool continuity_record_display_order(const nlohmann::json& a, const nlohmann::json& b) {
    const auto left = display_key(a), right = display_key(b);
    if (left != right) return left < right;
    return text_member(a, "entityId") < text_member(b, "entityId");
}

void sort_json_records_by_display_name(std::vector<nlohmann::json>& records) {
    std::ranges::stable_sort(records, continuity_record_display_order);
}

std::optional<std::int64_t> read_continuity_total_bytes_fallback(std::optional<std::int64_t> found,
                                                                 const nlohmann::json& manifest) {
    if (found) return found;
    if (!manifest.is_object()) return std::nullopt;
    const auto total = manifest.find("totalBytes");
    if (total == manifest.end()) return std::nullopt;
    // nlohmann's is_number_integer is also true for unsigned values, so those are split off and
    // range-checked. -5 passes here, 9223372036854775808 is one too large for the next test, and
    // 12.0 is a float; the last two give nullopt.
    if (total->is_number_integer() && !total->is_number_unsigned()) return total->get<std::int64_t>();
    if (total->is_number_unsigned() &&
        total->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(total->get<std::uint64_t>());
    return std::nullopt;
}

}  // namespace orvel
