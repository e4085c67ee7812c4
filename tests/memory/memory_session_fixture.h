#pragma once
// A memory command state over a temporary memory root, with an in-memory
// credential store for the field ciphers, a transition lock of its own and an
// authorization check that passes only for the account signed in here. The
// sign-in and sign-out helpers reset and switch the session as the account
// flows do, holding the transition lock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "core/poisonable_mutex.h"
#include "memory/memory_command_state.h"
#include "memory/session/captured_memory_services.h"
#include "memory/session/memory_search_rebuild.h"
#include "platform/credential_store.h"

namespace orvel::testing {

class MemorySessionFixture {
public:
    MemorySessionFixture() {
        auto created = create_memory_command_state(
            folder_.path() / "system" / "memory", folder_.path() / "system" / "orvel.db", "device.desk",
            "runtime.core", [this] { return transition_.lock(); },
            [this](std::string_view account_ref) -> Status {
                if (authorization_failure) return fail(*authorization_failure);
                if (signed_in_ref != account_ref) return fail("memory authorization denied: active account changed");
                return {};
            });
        EXPECT_TRUE(created.has_value()) << created.error();
        state = std::move(*created);
        state->lock_authority_for_reading = [this] { return transition_.lock_shared(); };
    }
    // A background rebuild uses this fixture's lock: it ends before the lock goes.
    ~MemorySessionFixture() {
        if (state) stop_memory_search_rebuild_for_testing(*state);
    }

    Status sign_in(std::int64_t account_id) {
        auto guard = TRY(transition_.lock());
        TRY(reset_memory_command_state(*state));
        signed_in_ref = memory_account_ref(account_id);
        return switch_memory_account_session(*state, account_id);
    }

    Status sign_out() {
        auto guard = TRY(transition_.lock());
        signed_in_ref.clear();
        return reset_memory_command_state(*state);
    }

    PoisonableMutex& transition_lock() { return transition_; }
    const std::filesystem::path& root() const { return folder_.path(); }

    std::shared_ptr<MemoryCommandState> state;
    std::string signed_in_ref;
    std::optional<std::string> authorization_failure;

private:
    TempFolder folder_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::ScopedCredentialStoreForTesting credential_scope_{credentials_};
    PoisonableMutex transition_{"account authority transition"};
};

// A standard fact the front end would send as `mutation`.
inline nlohmann::json standard_memory_mutation(std::string title, std::optional<std::string> memory_id = std::nullopt,
                                               std::int64_t expected_revision = 0,
                                               std::string classification = "standard") {
    return nlohmann::json{{"memoryId", memory_id ? nlohmann::json(*memory_id) : nlohmann::json(nullptr)},
                          {"kind", "task"},
                          {"title", std::move(title)},
                          {"markdown", "Water the plants on Sunday."},
                          {"data", nlohmann::json{{"note", "weekly"}}},
                          {"fieldClassification", std::move(classification)},
                          {"tags", nlohmann::json::array({"home"})},
                          {"links", nlohmann::json::array()},
                          {"projectId", nullptr},
                          {"threadId", nullptr},
                          {"confidence", 0.9},
                          {"freshUntil", nullptr},
                          {"assertionState", "active"},
                          {"correctionOf", nullptr},
                          {"tombstone", false},
                          {"expectedRevision", expected_revision}};
}

// The account active now, captured for later calls, as the Quarn gateway holds it.
inline Result<CapturedMemoryAccess> capture_memory_access(std::shared_ptr<MemoryCommandState> state) {
    auto account_ref = TRY(with_active_memory_session(
        *state, [](ActiveMemorySession& session) -> Result<std::string> { return session.account_ref; }));
    return CapturedMemoryAccess{std::move(state), std::move(account_ref)};
}

}  // namespace orvel::testing
