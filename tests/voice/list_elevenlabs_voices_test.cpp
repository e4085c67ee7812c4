#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/strict_elevenlabs_server.h"
#include "platform/process.h"
#include "voice/list_elevenlabs_voices.h"
#include "voice/voice_command_test_support.h"

namespace orvel {
namespace {

using testing::LoopbackResponse;

class ListElevenLabsVoices : public testing::VoiceCommandTest {
protected:
    void SetUp() override {
        VoiceCommandTest::SetUp();
        platform::ignore_sigpipe_process_wide();
        state_->elevenlabs = make_elevenlabs_client({server_.base_url()});
        VoiceApiKey::set_wipe_observer_for_testing([this](std::string_view wiped) {
            wiped_ += 1;
            all_zero_ = all_zero_ && std::ranges::all_of(wiped, [](char c) { return c == '\0'; });
        });
    }
    void TearDown() override { VoiceApiKey::set_wipe_observer_for_testing({}); }

    testing::StrictElevenLabsServer server_{"k"};
    int wiped_ = 0;
    bool all_zero_ = true;
};

TEST_F(ListElevenLabsVoices, SendsTheTrimmedKeyAndWipesIt) {
    sign_in();
    vault_->key = std::string("  k \n");
    auto voices = list_elevenlabs_voices(*state_);
    ASSERT_TRUE(voices.has_value()) << voices.error();
    EXPECT_EQ(voices->size(), 2u);
    EXPECT_EQ((*voices)[0].name, "Adam");
    EXPECT_EQ(server_.http().requests().at(0).header("xi-api-key"), "k");
    EXPECT_EQ(wiped_, 1);
    EXPECT_TRUE(all_zero_);
}

TEST_F(ListElevenLabsVoices, EveryPathEndsWithTheKeyWiped) {
    EXPECT_TRUE(list_elevenlabs_voices(*state_).error().starts_with("account_authority_denied: "));
    EXPECT_EQ(vault_->key_loads, 0);
    sign_in();
    vault_->key = fail(std::string("No ElevenLabs key is saved in Vault. Add and verify one in Vault to use premium voice."));
    EXPECT_EQ(list_elevenlabs_voices(*state_).error(),
              "No ElevenLabs key is saved in Vault. Add and verify one in Vault to use premium voice.");
    vault_->key = std::string("wrong-key-of-some-length");
    EXPECT_EQ(list_elevenlabs_voices(*state_).error(),
              "ElevenLabs voice discovery was rejected. Check this account's API key and permissions.");
    // Signed out while the voices were on their way: they are not released.
    vault_->key = std::string("k");
    server_.http().on("GET", "/v2/voices", [this](const testing::RecordedRequest&) {
        workspace_.sign_out();
        return LoopbackResponse::json(200, R"({"voices":[{"voice_id":"v","name":"n"}],"has_more":false})");
    });
    EXPECT_EQ(list_elevenlabs_voices(*state_).error(),
              "Voice authorization changed during the request. No result was released.");
    EXPECT_EQ(wiped_, 2);
    EXPECT_TRUE(all_zero_);
}

}  // namespace
}  // namespace orvel
