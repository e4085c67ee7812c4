/*
 * Reads one run and a page of its messages, starting after a message the reader already has. The
 * message id given as cursor is first turned into its place, an order value and a rowid, and the
 * page query then continues behind that place. Both queries use the same order key, which keeps
 * successive pages in line with each other. One row more than the page holds is requested, to
 * learn whether messages remain.
 */
#include "quarn/store/quarn_run_progress.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

namespace {

// Messages without a provider order sort first, as in the conversation read.
constexpr std::string_view kOrderKey = "coalesce(provider_order, -9223372036854775807 - 1)";

// The comparison and the sorting must use the same pair of key and rowid; if they differed, a page
// could skip or repeat messages. The rowid separates messages whose order is equal or missing.
std::string run_messages_select(bool after) {
    std::string sql = "SELECT " + std::string(kQuarnMessageColumns) +
                      " FROM quarn_messages WHERE owner_account_ref = ?1 AND run_id = ?2";
    if (after)
        sql += " AND (" + std::string(kOrderKey) + ", rowid) > (?3, ?4)";
    sql += " ORDER BY " + std::string(kOrderKey) + ", rowid LIMIT " + std::to_string(kQuarnRunProgressMessageLimit + 1);
    return sql;
}

// Holds the key after coalesce, so a message without a provider order has the smallest 64-bit
// integer here and can be compared like the others.
struct MessagePlace {
    std::int64_t order = 0;
    std::int64_t rowid = 0;
};

}  // namespace

Result<QuarnRunProgress> read_quarn_run_progress(QuarnStore& store, std::string_view run_id,
                                                 const std::optional<std::string>& after_message_id) {
    QuarnRunProgress progress;
    progress.run = TRY(read_quarn_run(store, run_id));
    std::optional<MessagePlace> after;
    if (after_message_id) {
        auto place = store.connection.query_optional(
            "SELECT " + std::string(kOrderKey) +
                ", rowid FROM quarn_messages WHERE owner_account_ref = ?1 AND run_id = ?2 AND message_id = ?3",
            [](const db::Statement& row) { return MessagePlace{row.column_int64(0), row.column_int64(1)}; },
            store.owner_account_ref, run_id, *after_message_id);
        if (!place) return fail("Unable to load Quarn run progress: " + place.error());
        // The lookup includes the run id, so an existing message of another run is refused too,
        // instead of starting at an arbitrary place.
        if (!*place) return fail("Quarn run progress cursor is not a message of this run");
        after = **place;
    }
    auto statement = store.connection.prepare_cached(run_messages_select(after.has_value()));
    if (!statement) return fail("Unable to load Quarn run progress: " + statement.error());
    // The text without a cursor has no ?3 and ?4, so the bound values must follow the same choice
    // as the select.
    auto bound = after ? statement->bind_all(store.owner_account_ref, run_id, after->order, after->rowid)
                       : statement->bind_all(store.owner_account_ref, run_id);
    if (!bound) return fail("Unable to load Quarn run progress: " + bound.error());
    while (true) {
        auto found = statement->step();
        if (!found) return fail("Unable to load Quarn run progress: " + found.error());
        if (!*found) break;
        // The extra row is noticed but not decoded. With 51 rows the page has 50 messages and the
        // flag is set; with exactly 50 the next step finds no row and the flag stays false.
        if (static_cast<std::int64_t>(progress.messages.size()) == kQuarnRunProgressMessageLimit) {
            progress.has_more_messages = true;
            break;
        }
        progress.messages.push_back(
            TRY(decode_quarn_message_row(*statement, store.owner_account_ref, store.cipher())));
    }
    return progress;
}

nlohmann::ordered_json quarn_run_progress_json(const QuarnRunProgress& progress) {
    nlohmann::ordered_json out;
    out["run"] = quarn_run_json(progress.run);
    out["messages"] = quarn_json_list(progress.messages, quarn_message_json);
    out["hasMoreMessages"] = progress.has_more_messages;
    return out;
}

}  // namespace orvel
