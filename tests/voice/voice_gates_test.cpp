#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>

#include "account/account_test_support.h"
#include "account/account_session.h"
#include "voice/update_voice_settings.h"
#include "voice/voice_command_test_support.h"
#include "voice/voice_models.h"
#include "voice/voice_runtime_state.h"
#include "voice/voice_runtime_status.h"

namespace orvel {
namespace {

using testing::AccountWorkspace;
using testing::sample_session;

class VoiceGates : public ::testing::Test {
protected:
    void sign_in_with_session(std::int64_t account_id) {
        workspace_.sign_in(account_id);
        ASSERT_TRUE(store_account_session_secret(sample_session(account_id)).has_value());
    }
    AccountWorkspace workspace_;
    std::shared_ptr<VoiceRuntimeState> state_ = create_voice_runtime_state(workspace_.root());
};

TEST_F(VoiceGates, SignedOutIsDeniedBeforeAnyWork) {
    auto begun = begin_voice_command(*state_);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(),
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
}

TEST_F(VoiceGates, ExpiredOrMissingSessionGetsTheMemoryAuthorizationText) {
    workspace_.sign_in(12);
    EXPECT_EQ(begin_voice_command(*state_).error(), "memory authorization denied: Vaskerune session is unavailable");
    auto expired = sample_session(12);
    expired.refresh_expires_at = "2020-01-01T00:00:00Z";
    ASSERT_TRUE(store_account_session_secret(expired).has_value());
    EXPECT_EQ(begin_voice_command(*state_).error(), "memory authorization denied: Vaskerune session expired");
}

TEST_F(VoiceGates, SignedInCapturesTheAuthorityAndReleasesTheLock) {
    sign_in_with_session(12);
    auto captured = begin_voice_command(*state_);
    ASSERT_TRUE(captured.has_value()) << captured.error();
    EXPECT_EQ(captured->active_account_ref, "account.12");
    EXPECT_EQ(captured->account_id, 12);
    // The gate let the transition lock go: a sign-in or sign-out need not wait for the command.
    EXPECT_TRUE(lock_account_authority_transition().has_value());
    EXPECT_TRUE(confirm_voice_authority(*state_, *captured).has_value());
}

TEST_F(VoiceGates, AnyChangeBetweenTheGatesDropsTheResult) {
    struct Case {
        const char* name;
        void (*change)(AccountWorkspace&);
    };
    const Case cases[] = {
        {"sign-out", [](AccountWorkspace& w) { w.sign_out(); }},
        {"account switch", [](AccountWorkspace& w) { w.sign_in(13); }},
        {"revision bump", [](AccountWorkspace& w) { ASSERT_TRUE(advance_account_authority_revision(w.db())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in_with_session(12);
        auto captured = begin_voice_command(*state_);
        ASSERT_TRUE(captured.has_value()) << captured.error();
        c.change(workspace_);
        auto confirmed = confirm_voice_authority(*state_, *captured);
        ASSERT_FALSE(confirmed.has_value());
        EXPECT_EQ(confirmed.error(), "Voice authorization changed during the request. No result was released.");
    }
}

// The state's locks against the transition lock, and a holder that unwinds.
class VoiceGateLocks : public testing::VoiceCommandTest {};

TEST_F(VoiceGateLocks, StateLockThenGateNeverDeadlocksAgainstAuthorityChanges) {
    sign_in();
    vault_->entry = testing::usable_elevenlabs_entry();
    constexpr int kRounds = 1000;
    // What sign-in and reconnect do: the transition lock held across the
    // authority's change. Voice takes its settings lock first and the transition
    // lock inside its gates; a path taking them the other way round hangs here.
    // Rounds done by all three; a hang is a minute without one. A loaded machine
    // only slows them down (the three took two minutes beside other suites).
    std::atomic<long> rounds_done{0};
    auto changer = std::async(std::launch::async, [&]() -> std::string {
        for (int i = 0; i < kRounds; ++i) {
            auto guard = lock_account_authority_transition();
            if (!guard) return guard.error();
            if (auto advanced = advance_account_authority_revision(workspace_.db()); !advanced)
                return advanced.error();
            ++rounds_done;
        }
        return "";
    });
    auto command = [&](int rounds, auto body) {
        return std::async(std::launch::async, [&, rounds, body]() -> std::string {
            for (int i = 0; i < rounds; ++i) {
                const Status done = body();
                if (!done && done.error() != kVoiceAuthorizationChanged) return done.error();
                ++rounds_done;
            }
            return "";
        });
    };
    auto reader = command(kRounds, [&]() -> Status {
        TRY(read_voice_runtime_status(*state_));
        return {};
    });
    // An update also reads the status afterwards: fewer rounds cover its order.
    auto updater = command(kRounds / 4, [&]() -> Status {
        UpdateVoiceSettingsInput input;
        input.stt_provider = VoiceProvider::eleven_labs;
        TRY(update_voice_settings(*state_, input));
        return {};
    });
    for (auto* running : {&changer, &reader, &updater}) {
        long seen = rounds_done;
        auto last_progress = std::chrono::steady_clock::now();
        while (running->wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            if (const long now_done = rounds_done; now_done != seen) {
                seen = now_done;
                last_progress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::minutes(1)) {
                // The futures' destructors would wait for ever.
                std::fprintf(stderr, "voice locks deadlocked against the transition lock\n");
                std::_Exit(1);
            }
        }
    }
    EXPECT_EQ(changer.get(), "");
    EXPECT_EQ(reader.get(), "");
    EXPECT_EQ(updater.get(), "");
}

TEST_F(VoiceGateLocks, AHolderThatUnwindsPoisonsTheStateLockUntilANewState) {
    sign_in();
    vault_->on_inspect = [] { throw std::runtime_error("vault fault"); };
    // The status asks the vault while it holds the settings lock.
    EXPECT_THROW((void)read_voice_runtime_status(*state_), std::runtime_error);
    vault_->on_inspect = nullptr;
    EXPECT_EQ(read_voice_runtime_status(*state_).error(), "Voice settings status state is unavailable.");
    UpdateVoiceSettingsInput input;
    input.tts_provider = VoiceProvider::system_local;
    EXPECT_EQ(update_voice_settings(*state_, input).error(), "Voice settings update state is unavailable.");
    EXPECT_EQ(count("agent_voice_settings"), 0);
    // The model commands have a lock of their own, still sound.
    EXPECT_EQ(download_voice_model(*state_).error(), "Local STT is unavailable in this build; no model was downloaded.");

    try {
        auto guard = state_->local_model_lock.lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("model fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(download_voice_model(*state_).error(), "Local voice-model update state is unavailable.");
    EXPECT_EQ(delete_voice_model(*state_, "ggml-base.en").error(), "Local voice-model update state is unavailable.");

    // Only a restart (a new state) clears it.
    state_ = create_voice_runtime_state(workspace_.root());
    state_->vault_credentials = vault_;
    EXPECT_TRUE(read_voice_runtime_status(*state_).has_value());
    EXPECT_EQ(download_voice_model(*state_).error(), "Local STT is unavailable in this build; no model was downloaded.");
}

}  // namespace
}  // namespace orvel
