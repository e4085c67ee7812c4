#pragma once
// Sealing of rows that still hold their sensitive values in plain columns (rows
// written before sealing existed, and legacy rows as a claim copies them).
#include "core/result.h"

namespace orvel {

struct QuarnStore;

// Seals every plain row of the store's account in the seven protected tables
// and blanks its plain columns: all rows are sealed first, then all are written
// in one transaction, so a failure leaves every row as it was.
Status seal_quarn_plaintext_rows(QuarnStore& store);

// The same inside the caller's transaction, so the rows it wrote are committed
// only in their sealed form.
Status seal_quarn_plaintext_rows_in_transaction(QuarnStore& store);

}  // namespace orvel
