/*
 * Stores a receipt through a prepared statement with bound values, so quotes in its text cannot
 * change the SQL; the first failing step ends the call.
 */
#include "workspace/receipts.h"

namespace orvel {

Status insert_receipt(WorkspaceDatabase& db, const Receipt& receipt) {
    auto statement = TRY(db.prepare(R"(
        INSERT INTO receipts (id, timestamp, action, target, result, proof)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6)
        )"));
    TRY(statement.bind_all(receipt.id, receipt.timestamp, receipt.action, receipt.target, receipt.result,
                           receipt.proof));
    TRY(statement.step());
    return {};
}

}  // namespace orvel
