/*
 * Checks a reader's field list against its key table, position by position, before the JSON value
 * is read.
 */
#include "core/wire_member_keys.h"

#include <fmt/format.h>

namespace orvel {

Status read_wire_value_record(const nlohmann::json& value, const WireMemberKeys& table, std::span<ValueField> fields) {
    // Sizes are compared first, so the loop cannot index past the table.
    bool same = fields.size() == table.keys.size();
    for (std::size_t i = 0; same && i < fields.size(); ++i) same = fields[i].key == table.keys[i];
    if (!same) return fail(fmt::format("struct {} is read with members its key table does not list", table.record));
    return read_value_record(value, table.record, fields, table.refuse_unknown);
}

}  // namespace orvel
