#pragma once
// Sealing of rows that still hold their sensitive values in plain columns (rows
// written before sealing existed, claimed legacy rows, the seeded identity).
#include "core/result.h"

namespace orvel {

struct QuarnStore;

// Seals every plain row of the store's account in the seven protected tables
// and blanks its plain columns: all rows are sealed first, then all are written
// in one transaction, so a failure leaves every row as it was.
Status seal_quarn_plaintext_rows(QuarnStore& store);

}  // namespace orvel
