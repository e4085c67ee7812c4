/*
 * Gives a derived test an opened store and short ways to fill and change it. Turns go in through
 * accept_quarn_turn, while status changes and row counts run as plain SQL on the store's own
 * connection.
 */
#pragma once
// Helpers of the Quarn store tests: a workspace with an opened store, turns
// accepted through the store, and direct status changes for table tests.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/quarn_test_workspace.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_turns.h"

namespace orvel::testing {

class QuarnStoreFixture : public ::testing::Test {
protected:
    QuarnTestWorkspace workspace;
    // Declared after the workspace that opens it, so it is also destroyed first.
    QuarnStore store = workspace.open();

    AcceptedQuarnTurn accept(std::string_view request_id, std::string_view content = "hello",
                             std::optional<std::string> conversation_id = std::nullopt) {
        auto accepted =
            accept_quarn_turn(store, {std::string(content), conversation_id, std::string(request_id), std::nullopt});
        EXPECT_TRUE(accepted) << accepted.error();
        // ASSERT needs a void function, so a refused turn ends the test process here, before the
        // empty result is read.
        if (!accepted) std::abort();
        return std::move(*accepted);
    }

    QuarnRun accept_run(std::string_view request_id, std::string_view content = "hello") {
        return accept(request_id, content).run();
    }

    // Bypasses the lifecycle calls; a failed ASSERT leaves just this helper, and the calling test
    // goes on.
    void set_status(std::string_view run_id, std::string_view status) {
        ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET status = ?1 WHERE run_id = ?2", status, run_id));
    }

    std::int64_t rows(const std::string& sql) { return count(store.connection, sql); }
};

}  // namespace orvel::testing
