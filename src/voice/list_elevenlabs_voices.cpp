#include "voice/list_elevenlabs_voices.h"

#include <string.h>

#include <mutex>

#include "core/text.h"

namespace orvel {
namespace {

std::mutex observer_mutex;
std::function<void(std::string_view)>& wipe_observer() {
    static std::function<void(std::string_view)> observer;
    return observer;
}

}  // namespace

VoiceApiKey::~VoiceApiKey() {
    // All the string's storage, not only its length: a trimmed copy never existed.
    text_.resize(text_.capacity());
    ::explicit_bzero(text_.data(), text_.size());
    std::lock_guard lock(observer_mutex);
    if (wipe_observer()) wipe_observer()(text_);
}

std::string_view VoiceApiKey::trimmed() const { return trim_unicode_whitespace(text_); }

void VoiceApiKey::set_wipe_observer_for_testing(std::function<void(std::string_view)> observer) {
    std::lock_guard lock(observer_mutex);
    wipe_observer() = std::move(observer);
}

Result<std::vector<ElevenLabsVoice>> list_elevenlabs_voices(const VoiceRuntimeState& state) {
    const auto authority = TRY(begin_voice_command(state));
    const VoiceApiKey key(TRY(state.vault_credentials->load_elevenlabs_api_key(authority.active_account_ref)));
    auto voices = state.elevenlabs->list_voices(key.trimmed());
    // Voices fetched for an account that is no longer signed in are not shown.
    TRY(confirm_voice_authority(state, authority));
    return voices;
}

}  // namespace orvel
