#pragma once
// The provider clients: one whole-body chat request, and the streamed request
// with its one whole-body fallback. Both are synchronous and block the calling
// thread; the text sink is called on that thread, in stream order. No client
// retries or refreshes on its own. Every error leaving a client is redacted with
// the call's credential as a known secret.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/provider/provider_event_stream.h"

namespace orvel::quarn {

inline constexpr std::string_view kProviderCallCancelled = "Provider call was cancelled";
inline constexpr std::string_view kProviderCallOutOfTime = "Provider call ran out of time";
// The words a failed call's text says what became of an answer with.
inline constexpr std::string_view kProviderAnswerBrokeOff = "broke off after it began";
inline constexpr std::string_view kProviderAnswerWentSilent = "went silent";
inline constexpr std::string_view kProviderSentNothing = "sent nothing";

// What became of a call that gave no answer, as its text says: stopped by the caller;
// the provider began to answer and the answer ended early (it broke off, went silent or
// closed, and asked again it gave none); it sent nothing when asked again; it was not
// reached; anything else (a refusal, an answer that could not be read).
enum class ProviderCallFailure : std::uint8_t { stopped, ended_early, went_silent, unreachable, other };
ProviderCallFailure classify_provider_call_failure(std::string_view error);

// How a caller stops a call in progress: a cancelled run, or a run's wall-clock
// limit. Both end the call within a fraction of a second, stream or not.
struct ProviderCallControl {
    std::function<bool()> is_cancelled;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

Result<ProviderChatReply> request_provider_chat_completion(const ProviderClientSettings& settings,
                                                           ProviderChatRequest request,
                                                           const ProviderCallControl& control = {});

struct StreamedChatReply {
    ProviderChatReply reply;
    bool streamed = false;
    bool fell_back = false;
};

// Gemini is never streamed. Any failure of the streamed attempt leads to the request
// being sent once more without streaming, whose answer may stay silent no longer than
// the stream's idle bound; text already handed to the sink is not withdrawn (the caller
// replaces it when fell_back is set). A cancelled call or one past its deadline does not
// fall back. When the second asking fails too, its error stands alone, unless the stream
// had begun: the text then says how the stream ended and what the second asking met.
Result<StreamedChatReply> stream_provider_chat_completion(const ProviderClientSettings& settings,
                                                          const ProviderChatRequest& request,
                                                          const TextDeltaSink& on_text_delta,
                                                          const ProviderCallControl& control = {});

// ORVEL_QUARN_PROVIDER_MAX_RESPONSE_BYTES (default 64 MiB): the most of one answer
// (a whole body, or the event payloads of one stream) a client keeps.
std::size_t provider_max_response_bytes();
// ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS (default 60): the longest silence a stream
// may keep (capped by the call's timeout) before its attempt fails.
std::chrono::seconds provider_stream_idle_timeout();
// ORVEL_QUARN_PROVIDER_STREAM_MAX_SECONDS (default 7200): the longest one stream may
// last in all, however steadily it delivers.
std::chrono::seconds provider_stream_max_duration();

}  // namespace orvel::quarn
