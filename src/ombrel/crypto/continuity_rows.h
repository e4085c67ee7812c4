#pragma once
// Rows of a continuity table visited one at a time, so a pass over the whole
// store holds one row in memory, not every row of each query. The statement is
// not cached: a visitor may run its own statements meanwhile.
#include <functional>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_crypto_errors.h"

namespace orvel {

template <class... Args>
Status for_each_continuity_row(db::Connection& connection, std::string_view sql,
                               const std::function<Status(const db::Statement&)>& visit, const Args&... args) {
    auto statement = connection.prepare(sql);
    if (!statement) return storage_unavailable_from_sql_error(statement.error());
    if (auto bound = statement->bind_all(args...); !bound) return storage_unavailable_from_sql_error(bound.error());
    while (true) {
        auto stepped = statement->step();
        if (!stepped) return storage_unavailable_from_sql_error(stepped.error());
        if (!*stepped) return {};
        TRY(visit(*statement));
    }
}

}  // namespace orvel
