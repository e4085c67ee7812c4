/*
 * Wraps a set of provider client settings and a model name into a callable that a native turn runs
 * once it has its prompt. A call sends the system and user texts as two messages, hands the pieces
 * to the sink as they arrive, and then reports how the answer ended. The closure owns its settings
 * and model, so it can outlive the function that made it.
 */
#include "pellion/native/pellion_native_provider.h"

#include "quarn/provider/provider_chat_client.h"

namespace orvel {

PellionNativeProvider pellion_native_provider_for_settings(quarn::ProviderClientSettings settings, std::string model) {
    PellionNativeProvider provider;
    provider.auth_kind = settings.uses_oauth ? "oauth" : "api_key";
    provider.complete = [settings = std::move(settings), model = std::move(model)](
                            std::string_view system, std::string_view user,
                            const std::function<void(std::string_view)>& sink,
                            const std::function<bool()>& stopping) -> Result<PellionNativeProviderReply> {
        quarn::ProviderChatRequest request;
        request.model = model;
        request.messages.push_back({"system", {}, std::string(system), std::nullopt});
        request.messages.push_back({"user", {}, std::string(user), std::nullopt});
        // A fallback after a broken stream sends the whole answer again: where it begins
        // with the pieces already shown only the rest goes out, else it replaces them.
        std::string shown;
        quarn::ProviderCallControl control;
        control.is_cancelled = stopping;
        auto reply = TRY(quarn::stream_provider_chat_completion(settings, request, [&](std::string_view piece) {
            shown.append(piece);
            sink(piece);
        }, control));
        PellionNativeProviderReply out;
        out.text = reply.reply.text.value_or("");
        out.streamed = reply.streamed && !reply.fell_back;
        out.ended_for_length = reply.reply.end == quarn::ProviderReplyEnd::length;
        out.cut_off = reply.reply.end == quarn::ProviderReplyEnd::cut_off;
        // With "The cat" shown and "The cat sat" as the whole answer, the sink gets just " sat";
        // with "A cat" the answer is flagged as a replacement, and an answer equal to what was
        // shown sends nothing.
        if (reply.fell_back && !shown.empty()) {
            if (!out.text.starts_with(shown)) out.replaces_shown = true;
            else if (out.text.size() > shown.size()) sink(std::string_view(out.text).substr(shown.size()));
        }
        return out;
    };
    return provider;
}

}  // namespace orvel
