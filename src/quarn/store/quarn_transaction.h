#pragma once
// The write discipline of the Quarn store: BEGIN IMMEDIATE takes the write lock
// before the first read, any failure rolls back and returns the first error,
// and a failed COMMIT is rolled back too.
#include <string>
#include <string_view>
#include <type_traits>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

// subject names the unit in the begin and commit failures ("Unable to begin " +
// subject + ": " + cause); most operations use "Quarn transaction".
template <class Body>
auto run_quarn_transaction(db::Connection& connection, Body&& body,
                           std::string_view subject = "Quarn transaction") -> std::invoke_result_t<Body&> {
    if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin " + std::string(subject) + ": " + begun.error());
    auto result = body();
    if (!result) {
        (void)connection.execute("ROLLBACK");
        return result;
    }
    if (auto committed = connection.execute("COMMIT"); !committed) {
        (void)connection.execute("ROLLBACK");
        return fail("Unable to commit " + std::string(subject) + ": " + committed.error());
    }
    return result;
}

}  // namespace orvel
