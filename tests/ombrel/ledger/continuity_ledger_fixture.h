/*
 * Gives the ledger tests a signed-in account, in-memory keys and a clock that moves only when a
 * test advances it. SetUp signs in as account 42 and copies the data keys; the helpers then pass
 * the database, both key stores and the clock to the append, so a test supplies just a stream and
 * its changes.
 */
#pragma once
// A signed-in workspace whose continuity data key and installation signing key
// live in in-memory credential stores, with a fixed clock, for the ledger tests.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "account/account_test_support.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/ledger/local_continuity_append.h"

namespace orvel::testing {

inline LocalContinuityChange sample_change(std::string event_id, std::string entity_id, nlohmann::json data) {
    LocalContinuityChange change;
    change.event_id = std::move(event_id);
    change.entity_id = std::move(entity_id);
    change.revision = 1;
    change.occurred_at = "2026-03-01T08:00:00Z";
    change.correlation_id = "correlation.one";
    change.causation_id = "causation.one";
    change.domain = "projects";
    change.event_type = "project.upserted";
    // A project the projects read model accepts: its own members where the test gives none.
    if (data.is_null()) data = nlohmann::json::object();
    // emplace leaves a member that is already there, so {"title":"One"} keeps its title and gains
    // projectId and status. Data that is neither null nor an object passes through unchanged.
    if (data.is_object()) {
        data.emplace("projectId", change.entity_id);
        data.emplace("title", "Project " + change.entity_id);
        data.emplace("status", "active");
    }
    change.data = std::move(data);
    return change;
}

// Reads the time it stands for and, the first time, runs `first_read`: the
// export first reads it inside its first batch.
class FirstReadClock final : public Clock {
public:
    // The inner clock is held by reference and has to outlive this one.
    FirstReadClock(const Clock& inner, std::function<void()> first_read)
        : inner_(inner), first_read_(std::move(first_read)) {}
    std::chrono::system_clock::time_point now() const override {
        // exchange returns the old flag, so one caller alone runs the callback, even with several
        // threads. The flag is set first, so a callback that reads this clock does not call itself
        // again.
        if (!read_.exchange(true)) first_read_();
        return inner_.now();
    }

private:
    const Clock& inner_;
    std::function<void()> first_read_;
    mutable std::atomic<bool> read_{false};
};

class ContinuityLedgerWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_.sign_in(42);
        workspace_.copy_continuity_data_keys_to(*data_credentials_);
    }

    WorkspaceDatabase& db() { return workspace_.db(); }
    LocalContinuityAppendKeys keys() { return {data_keys_, signing_keys_}; }

    Result<std::vector<ContinuityEventEnvelope>> append(std::string_view stream,
                                                        std::vector<LocalContinuityChange> changes,
                                                        const LocalContinuityAppendOptions& options = {}) {
        return append_local_continuity_events(db(), keys(), stream, changes, options, clock_);
    }

    // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty
    // identity is returned.
    OmbrelInstallationIdentity identity() {
        auto found = ensure_installation_identity(db(), true, signing_keys_);
        EXPECT_TRUE(found) << found.error();
        return found.value_or(OmbrelInstallationIdentity{});
    }

    std::int64_t count(std::string_view sql) {
        auto counted = db().query_scalar<std::int64_t>(sql);
        EXPECT_TRUE(counted) << counted.error();
        // A real count cannot be -1, so a failed query does not pass for an empty table.
        return counted.value_or(-1);
    }

    AccountWorkspace workspace_;
    // Declared before data_keys_, which is built from it; members are initialized in declaration
    // order.
    std::shared_ptr<platform::MemoryCredentialStore> data_credentials_ =
        std::make_shared<platform::MemoryCredentialStore>();
    ContinuityDataKeyStore data_keys_{data_credentials_};
    InstallationSigningKeyStore signing_keys_{workspace_.credentials()};
    // 08:00 UTC on 1 March 2026, the instant sample_change uses for occurred_at.
    FixedClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{8}};
};

}  // namespace orvel::testing
