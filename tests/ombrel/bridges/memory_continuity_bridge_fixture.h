/*
 * Sets up a signed-in memory store beside the ledger workspace, so that tests can write records
 * locally and then sync them. SetUp takes the installation's identity first, since the memory
 * state is created with its device and runtime ids, and then signs account 42 in. The helpers that
 * sign in, reopen and sign out take the transition lock themselves, so a caller must not hold it
 * already.
 */
#pragma once
// A signed-in workspace with its ledger keys and a memory command state whose
// device is the installation's own, signed in to the same account: what the
// memory continuity bridge runs between.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "core/poisonable_mutex.h"
#include "memory/memory_command_state.h"
#include "memory/session/operator_memory_write.h"
#include "memory/store/memory_command_inputs.h"

namespace orvel::testing {

class MemoryContinuityBridgeWorkspace : public ContinuityLedgerWorkspace {
protected:
    void SetUp() override {
        ContinuityLedgerWorkspace::SetUp();
        desk_ = identity();
        // The lock callback refers to transition_ through this fixture, and the authorization
        // accepts account.42 and refuses other accounts.
        auto created = create_memory_command_state(
            workspace_.root() / "system" / "memory", workspace_.root() / "system" / "orvel.db", desk_.device_id,
            desk_.runtime_id, [this] { return transition_.lock(); },
            [](std::string_view account_ref) -> Status {
                if (account_ref != "account.42") return fail("memory authorization denied: active account changed");
                return {};
            });
        ASSERT_TRUE(created) << created.error();
        memory_ = std::move(*created);
        ASSERT_TRUE(sign_in_memory());
    }

    Status sign_in_memory() {
        auto guard = TRY(transition_.lock());
        return switch_memory_account_session(*memory_, 42);
    }
    // The same account's memory opened again as written on another device.
    Status reopen_memory_as(const std::string& device_id) {
        // The id is changed before the reset and the new sign-in, so that the session opened next
        // takes it. Records written from then on carry this device as their source until the
        // fixture is reopened as desk_.
        auto guard = TRY(transition_.lock());
        memory_->device_id = device_id;
        TRY(reset_memory_command_state(*memory_));
        return switch_memory_account_session(*memory_, 42);
    }
    Status sign_out_memory() {
        auto guard = TRY(transition_.lock());
        return reset_memory_command_state(*memory_);
    }

    // A standard record written on this desktop, as the memory command does.
    std::string write_record(const std::string& title) {
        nlohmann::json mutation = {{"memoryId", nullptr},
                                   {"kind", "task"},
                                   {"title", title},
                                   {"markdown", "Water the plants."},
                                   {"data", {{"n", 1}}},
                                   {"fieldClassification", "standard"},
                                   {"tags", {"home"}},
                                   {"links", nlohmann::json::array()},
                                   {"projectId", nullptr},
                                   {"threadId", nullptr},
                                   {"confidence", 0.9},
                                   {"freshUntil", nullptr},
                                   {"assertionState", "active"},
                                   {"correctionOf", nullptr},
                                   {"tombstone", false},
                                   {"expectedRevision", 0}};
        auto input = MemoryRecordMutation_deserialize_value(mutation);
        // EXPECT is used because ASSERT cannot return from a function that yields a value; a
        // refused write gives an empty id and a failed test.
        EXPECT_TRUE(input) << input.error();
        auto written = with_active_memory_session(
            *memory_, [&](ActiveMemorySession& session) { return write_session_memory_record(session, *input); });
        EXPECT_TRUE(written) << written.error();
        return written ? written->record.memory_id : std::string();
    }

    OmbrelInstallationIdentity desk_;
    PoisonableMutex transition_{"account authority transition"};
    // Declared after transition_, so this reference is released before the mutex its lock callback
    // uses.
    std::shared_ptr<MemoryCommandState> memory_;
};

}  // namespace orvel::testing
