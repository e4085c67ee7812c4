#pragma once
// Receipts: the durable trace every user-visible action leaves in the receipts table.
#include <string>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct Receipt {
    std::string id;  // new_prefixed_id("receipt") as a rule
    std::string timestamp;
    std::string action;
    std::string target;
    std::string result;
    std::string proof;

    bool operator==(const Receipt&) const = default;
};

// One INSERT, run on the caller's connection, so inside the caller's transaction
// when it has one: the receipt and the change it reports commit together. A
// second receipt with the same id fails with the primary-key error.
Status insert_receipt(WorkspaceDatabase& db, const Receipt& receipt);

}  // namespace orvel
