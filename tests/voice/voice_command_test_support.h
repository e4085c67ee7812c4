#pragma once
// A signed-in workspace with a maker session and a voice state whose vault is a fake.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "account/account_test_support.h"
#include "account/account_session.h"
#include "voice/voice_runtime_state.h"

namespace orvel::testing {

class FakeVoiceVault final : public VoiceVaultCredentials {
public:
    Result<std::optional<VaultVoiceEntry>> inspect_elevenlabs_entry(std::string_view account_ref) override {
        ++inspections;
        if (on_inspect) on_inspect();
        last_account = std::string(account_ref);
        if (inspect_error) return fail(*inspect_error);
        return entry;
    }
    Result<std::string> load_elevenlabs_api_key(std::string_view) override {
        ++key_loads;
        return key;
    }

    std::optional<VaultVoiceEntry> entry;
    std::function<void()> on_inspect;
    std::optional<std::string> inspect_error;
    Result<std::string> key = fail("no key");
    std::string last_account;
    std::atomic<int> inspections{0};
    std::atomic<int> key_loads{0};
};

inline VaultVoiceEntry usable_elevenlabs_entry() { return {"api_key", "verified", "available", {}, "svc", "ref"}; }

class VoiceCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = create_voice_runtime_state(workspace_.root());
        state_->vault_credentials = vault_;
    }
    void sign_in(std::int64_t account_id = 12) {
        workspace_.sign_in(account_id);
        ASSERT_TRUE(store_account_session_secret(sample_session(account_id)).has_value());
    }
    std::int64_t count(std::string_view table) {
        if (!workspace_.db().has_table(table).value()) return 0;
        return workspace_.db().query_scalar<std::int64_t>("SELECT count(*) FROM " + std::string(table)).value();
    }

    AccountWorkspace workspace_;
    std::shared_ptr<FakeVoiceVault> vault_ = std::make_shared<FakeVoiceVault>();
    std::shared_ptr<VoiceRuntimeState> state_;
};

}  // namespace orvel::testing
