#include "memory/memory_command_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "memory/memory_continuity_commands.h"
#include "memory/session/captured_memory_services.h"
#include "core/time.h"
#include "memory/session/identity_documents.h"
#include "memory/session/memory_command_bodies.h"
#include "memory/session/operator_memory_write.h"
#include "memory/store/memory_record_store.h"
#include "memory_session_fixture.h"

namespace orvel {
namespace {

constexpr std::string_view no_session = "memory authorization denied: no active authenticated Vaskerune account";

// The active session's account, read through the command gate every memory command takes.
Result<std::string> session_account(MemoryCommandState& state) {
    return with_active_memory_session(state,
                                      [](ActiveMemorySession& session) -> Result<std::string> { return session.account_ref; });
}

TEST(MemorySessionGate, TheGateNeedsAnAuthorizedSession) {
    testing::MemorySessionFixture memory;
    EXPECT_EQ(session_account(*memory.state).error(), no_session);

    ASSERT_TRUE(memory.sign_in(42));
    EXPECT_EQ(session_account(*memory.state).value(), "account.42");
    EXPECT_EQ(memory.state->active_account_id, 42);
    EXPECT_TRUE(std::filesystem::is_regular_file(memory.root() / "system" / "memory" / "accounts" / "account.42" /
                                                 "orvel.db"));

    // A failed authorization is passed through and the session stays.
    memory.authorization_failure = "memory authorization denied: Vaskerune session is incomplete";
    EXPECT_EQ(session_account(*memory.state).error(), "memory authorization denied: Vaskerune session is incomplete");
    memory.authorization_failure.reset();
    EXPECT_EQ(session_account(*memory.state).value(), "account.42");

    // Resetting twice succeeds and leaves no session.
    ASSERT_TRUE(memory.sign_out());
    ASSERT_TRUE(reset_memory_command_state(*memory.state));
    EXPECT_EQ(session_account(*memory.state).error(), no_session);
    EXPECT_FALSE(memory.state->active_account_id);
}

TEST(MemorySessionGate, AFailedSwitchKeepsThePreviousSession) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    const auto* before = memory.state->session.get();

    // A file where the account folder belongs.
    const auto accounts = memory.root() / "system" / "memory" / "accounts";
    std::ofstream(accounts / "account.9") << "not a folder";

    struct Case {
        std::int64_t id;
        std::string_view error_start;
    };
    const Case cases[] = {
        {0, "memory account authority requires a positive Vaskerune account id"},
        {-1, "memory account authority requires a positive Vaskerune account id"},
        {9, ""},  // the operating system's text
    };
    for (const auto& c : cases) {
        const auto switched = switch_memory_account_session(*memory.state, c.id);
        ASSERT_FALSE(switched) << c.id;
        if (!c.error_start.empty()) EXPECT_EQ(switched.error(), c.error_start);
        else EXPECT_FALSE(switched.error().empty());
        EXPECT_EQ(memory.state->session.get(), before) << c.id;
        EXPECT_EQ(session_account(*memory.state).value(), "account.42");
    }

    // Switching to the active account opens a fresh store; commands keep working.
    ASSERT_TRUE(switch_memory_account_session(*memory.state, 42));
    EXPECT_NE(memory.state->session.get(), before);
    EXPECT_EQ(session_account(*memory.state).value(), "account.42");
}

TEST(MemorySessionGate, AFieldCipherThatCannotOpenStopsTheSwitch) {
    testing::TempFolder folder;
    auto state = create_memory_command_state(
                     folder.path() / "memory", folder.path() / "orvel.db", "device.desk", "runtime.core", {}, {},
                     [](std::string_view) -> Result<std::shared_ptr<const MemoryFieldCipher>> {
                         return fail("memory field cipher is unavailable");
                     })
                     .value();
    EXPECT_EQ(switch_memory_account_session(*state, 3).error(), "memory field cipher is unavailable");
    EXPECT_FALSE(state->session);
}

TEST(MemorySessionGate, InstallationIdsMustBeContinuityIdentifiers) {
    testing::TempFolder folder;
    const auto created =
        create_memory_command_state(folder.path() / "memory", folder.path() / "orvel.db", "Device-1", "runtime.core",
                                    {}, {});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "principal.deviceId is not a continuity contract identifier");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "memory"));
}

TEST(MemorySessionGate, AnOperationThatFailsAbnormallyPoisonsOnlyTheMemoryLock) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    EXPECT_THROW((void)with_active_memory_session(*memory.state,
                                                  [](ActiveMemorySession&) -> Status {
                                                      throw std::runtime_error("store exploded");
                                                  }),
                 std::runtime_error);
    EXPECT_EQ(session_account(*memory.state).error(), "memory command state lock is poisoned");
    EXPECT_EQ(reset_memory_command_state(*memory.state).error(), "memory command state lock is poisoned");
    EXPECT_EQ(retrieve_memory_bundle_for_account(*memory.state, "account.42", {}).error(),
              "memory command state lock is poisoned");
    EXPECT_TRUE(memory.transition_lock().lock().has_value());
}

// A read changes nothing, so one that throws leaves every lock usable: the
// shared transition lock for sign-in and sign-out, the memory state for the
// next command and read.
TEST(MemoryReadingGate, AReadThatFailsAbnormallyPoisonsNothing) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    ASSERT_TRUE(write_memory_record(*memory.state, build_quarn_document_mutation("one", 0)));
    const auto exploding = [](db::Connection& store, const ActiveMemorySession&) -> Status {
        TRY(store.execute("SELECT 1 FROM memory_records"));
        throw std::runtime_error("reader exploded");
    };
    EXPECT_THROW((void)with_active_memory_session_reading(*memory.state, exploding), std::runtime_error);
    EXPECT_FALSE(memory.transition_lock().is_poisoned());
    EXPECT_FALSE(memory.state->is_poisoned.load());
    EXPECT_EQ(read_memory_records(*memory.state, false).value().size(), 1u);
    EXPECT_EQ(session_account(*memory.state).value(), "account.42");
    ASSERT_TRUE(memory.sign_out());
    ASSERT_TRUE(memory.sign_in(43));
    EXPECT_EQ(session_account(*memory.state).value(), "account.43");
}

// The window the phone export reads through the captured gate.
Result<MemoryContinuityWindow> read_export_window(MemoryCommandState& state, std::string_view account_ref) {
    return with_captured_memory_account(
        state, account_ref, [](ActiveMemorySession& session) { return read_memory_continuity_window(session.store, 0); });
}

TEST(MemorySessionGate, CapturedAccountsReachOnlyTheirOwnSession) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(8));
    ASSERT_TRUE(set_memory_agent_share(*memory.state, MemoryPolicyMutationRequest{true, {"all"}, 0}));
    auto captured = testing::capture_memory_access(memory.state).value();
    EXPECT_EQ(captured.account_ref, "account.8");

    MemoryRetrievalRequest request;
    request.query = "anything";
    request.limit = 5;
    EXPECT_EQ(retrieve_memory_bundle_for_account(*memory.state, "account.7", request).error(),
              "memory authorization denied: captured account does not match the active memory session");
    {
        // The captured gate never waits for the transition lock.
        auto held = memory.transition_lock().lock().value();
        const auto bundle = captured.retrieve_memory_bundle(request);
        ASSERT_TRUE(bundle) << bundle.error();
        EXPECT_EQ(bundle->agent_id, "quarn");
        EXPECT_TRUE(read_export_window(*memory.state, "account.8").value().pending_positions.empty());
    }

    memory.authorization_failure = "memory authorization denied: Vaskerune session expired";
    EXPECT_EQ(captured.retrieve_memory_bundle(request).error(),
              "memory authorization denied: Vaskerune session expired");
    memory.authorization_failure.reset();

    ASSERT_TRUE(memory.sign_out());
    EXPECT_EQ(captured.retrieve_memory_bundle(request).error(), no_session);
    ASSERT_TRUE(memory.sign_in(9));
    EXPECT_EQ(captured.retrieve_memory_bundle(request).error(),
              "memory authorization denied: captured account does not match the active memory session");
    EXPECT_EQ(read_export_window(*memory.state, "account.8").error(),
              "memory authorization denied: captured account does not match the active memory session");
}

// Reads share the transition lock and read on connections of their own: one
// answers while another is in the middle of its read, neither sees a write that
// commits during it, and no read can write.
TEST(MemoryReadingGate, ReadersShareTheLockAndReadAMomentOfTheirOwn) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    ASSERT_TRUE(write_memory_record(*memory.state, build_quarn_document_mutation("one", 0)));
    auto count = [](db::Connection& store) { return store.query_scalar<std::int64_t>("SELECT COUNT(*) FROM memory_records"); };

    const auto outer = with_active_memory_session_reading(
        *memory.state, [&](db::Connection& store, const ActiveMemorySession& session) -> Status {
            EXPECT_EQ(session.account_ref, "account.42");
            EXPECT_EQ(TRY(count(store)), 1);
            // Another reader, on another thread, while this one holds its read.
            auto inner = std::async(std::launch::async, [&] { return read_memory_records(*memory.state, false); });
            if (inner.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
                return fail("the second reader waited for the first");
            EXPECT_EQ(inner.get().value().size(), 1u);
            // A write that commits meanwhile (work that captured the account) is not in this read.
            auto second = build_quarn_document_mutation("two", 0);
            second.memory_id = "profile_fact:second";
            const auto written = with_captured_memory_account(*memory.state, "account.42", [&](ActiveMemorySession& s) {
                return apply_memory_record_mutation(s, second, now_rfc3339_utc_millis());
            });
            EXPECT_TRUE(written) << written.error();
            EXPECT_EQ(TRY(count(store)), 1);
            EXPECT_FALSE(store.run("DELETE FROM memory_records"));
            return {};
        });
    ASSERT_TRUE(outer) << outer.error();
    EXPECT_EQ(read_memory_records(*memory.state, false).value().size(), 2u);
}

// A sign-in or sign-out holds the lock alone: a read waits for it and then
// reads the session it left.
TEST(MemoryReadingGate, AReadWaitsForASwitchAndReadsWhatItLeft) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    std::future<Result<std::vector<MemoryRecord>>> read;
    {
        auto held = memory.transition_lock().lock().value();
        read = std::async(std::launch::async, [&] { return read_memory_records(*memory.state, false); });
        memory.signed_in_ref.clear();
        ASSERT_TRUE(reset_memory_command_state(*memory.state));
    }
    EXPECT_EQ(read.get().error(), no_session);
}

// A save waits for no read: it commits while a read is in the middle of its
// select, and the read goes on seeing the moment it began.
TEST(MemoryReadingGate, ASaveCommitsWhileAReadIsInTheMiddleOfIt) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    ASSERT_TRUE(write_memory_record(*memory.state, build_quarn_document_mutation("one", 0)));
    auto count = [](db::Connection& store) { return store.query_scalar<std::int64_t>("SELECT COUNT(*) FROM memory_records"); };

    auto fact = build_quarn_document_mutation("two", 0);
    fact.memory_id = "profile_fact:saved-meanwhile";
    // Outlives the read, so a save that waits for it is waited for after it.
    std::future<Result<MemoryWriteOutcome>> save;
    const auto read = with_active_memory_session_reading(*memory.state, [&](db::Connection& store, const ActiveMemorySession&) -> Status {
        EXPECT_EQ(TRY(count(store)), 1);
        save = std::async(std::launch::async, [&] { return write_memory_record(*memory.state, fact); });
        if (save.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return fail("the save waited for the read");
        const auto saved = save.get();
        EXPECT_TRUE(saved) << saved.error();
        EXPECT_EQ(TRY(count(store)), 1);
        return {};
    });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read_memory_records(*memory.state, false).value().size(), 2u);
}

// The account can change while a read runs, since the read holds no lock by
// then: what it read before the change is never handed out after it; the read
// runs again on the session that followed, or says there is none.
TEST(MemoryReadingGate, WhatAReadSawBeforeAnAccountChangeIsNeverHandedOutAfterIt) {
    auto fact = [](std::string id) {
        auto mutation = build_quarn_document_mutation("a fact", 0);
        mutation.memory_id = "profile_fact:" + std::move(id);
        return mutation;
    };
    struct Case {
        std::string_view id;
        std::function<Status(testing::MemorySessionFixture&)> change;
        // The ids the read hands out, or its error.
        std::vector<std::string> ids;
        std::string error;
    };
    const Case cases[] = {
        {"signed out", [](auto& memory) { return memory.sign_out(); }, {}, std::string(no_session)},
        {"another account signed in", [](auto& memory) { return memory.sign_in(43); },
         {"profile_fact:forty-three"}, ""},
        // The same account's store, but a session opened since: what was saved after the change is in the answer.
        {"the same account signed in again",
         [&](auto& memory) -> Status {
             TRY(memory.sign_in(42));
             TRY(write_memory_record(*memory.state, fact("saved-after")));
             return {};
         },
         {"profile_fact:forty-two", "profile_fact:saved-after"}, ""},
    };
    for (const auto& c : cases) {
        testing::MemorySessionFixture memory;
        ASSERT_TRUE(memory.sign_in(43));
        ASSERT_TRUE(write_memory_record(*memory.state, fact("forty-three")));
        ASSERT_TRUE(memory.sign_in(42));
        ASSERT_TRUE(write_memory_record(*memory.state, fact("forty-two")));

        int reads = 0;
        std::future<Status> changed;  // outlives the read, as the save above
        const auto answer = with_active_memory_session_reading(
            *memory.state, [&](db::Connection& store, const ActiveMemorySession&) -> Result<std::vector<std::string>> {
                auto records = TRY(select_memory_records(store, false));
                if (++reads == 1) {
                    // On another thread, as a sign-in would come from the page.
                    changed = std::async(std::launch::async, [&] { return c.change(memory); });
                    if (changed.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
                        return fail("the account change waited for the read");
                    TRY(changed.get());
                }
                std::vector<std::string> ids;
                for (const auto& record : records) ids.push_back(record.memory_id);
                std::ranges::sort(ids);
                return ids;
            });
        if (c.error.empty()) {
            EXPECT_EQ(answer.value_or(std::vector<std::string>{"(an error)"}), c.ids) << c.id;
            EXPECT_EQ(reads, 2) << c.id;
        } else {
            EXPECT_EQ(answer ? std::string("(an answer)") : answer.error(), c.error) << c.id;
            EXPECT_EQ(reads, 1) << c.id;
        }
    }
}

// Two starts opening one new memory database at once (a switch racing the
// legacy claim) both succeed instead of one failing on the other's schema.
TEST(MemoryStoreOpen, TwoOpenersOfANewDatabaseBothSucceed) {
    testing::TempFolder folder;
    for (int round = 0; round < 20; ++round) {
        const auto path = folder.path() / std::to_string(round) / "orvel.db";
        const auto opened = [&]() -> Status {
            TRY(open_memory_database(path));
            return {};
        };
        Status first, second;
        std::thread other([&] { first = opened(); });
        second = opened();
        other.join();
        EXPECT_TRUE(first) << round << ": " << first.error();
        EXPECT_TRUE(second) << round << ": " << second.error();
        auto connection = open_memory_database(path).value();
        EXPECT_EQ(connection.query_scalar<std::int64_t>("SELECT count(*) FROM memory_schema_migrations").value(), 8);
    }
}

}  // namespace
}  // namespace orvel
