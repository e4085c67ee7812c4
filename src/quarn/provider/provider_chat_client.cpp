/*
 * Sends one chat request to the provider that the settings select and turns the answer into a
 * provider-neutral reply, as one whole body or as a stream with a single whole-body second asking.
 * The settings are reduced to a wire shape, which decides the request that is built, the reader
 * used on the answer and much of the error wording. Both entry points rename tools for the wire
 * first and put the names back in the reply before returning it. A streamed answer runs chunk by
 * chunk through an event parser into an assembly, which yields the reply after the transfer ends.
 * Cancellation and the deadline are looked at again after a failed send, so a stopped call keeps
 * its fixed error text, which the classifier at the end compares exactly.
 */
#include "quarn/provider/provider_chat_client.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "core/parsed_url.h"
#include "providers/provider_endpoints.h"
#include "quarn/provider/codex_responses_reader.h"
#include "quarn/provider/json_member.h"
#include "quarn/provider/provider_request_bodies.h"
#include "quarn/provider/provider_routes.h"
#include "quarn/provider/provider_tool_calls.h"
#include "quarn/provider/provider_tool_names.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/provider/stream_assembly.h"

namespace orvel::quarn {

namespace {

using json = nlohmann::json;
using platform::HttpHeader;
using platform::HttpRequest;
using platform::HttpResponse;

// Reads a positive whole number from a setting. Empty text, zero, a sign, a leading space,
// trailing characters or a value beyond 64 bits all give the fallback.
std::uint64_t numeric_setting(const char* name, std::uint64_t fallback) {
    auto text = setting_or(name, "");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit and still reports success, so the end pointer must
    // be compared too: "90s" would otherwise pass as 90.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
    return value;
}

// Outside text (transport causes, provider messages, reader errors that quote the
// provider) is redacted piece by piece, so the fixed sentences around it stay whole.
std::string scrub(const ProviderClientSettings& settings, const std::string& text) {
    return redact_secret_values(text, {settings.credential});
}

// Rebuilds a failed result with its error redacted and passes a success on unchanged, so a
// parser's error can go straight through TRY without carrying the credential.
template <class T>
Result<T> scrubbed(const ProviderClientSettings& settings, Result<T> result) {
    if (!result) return fail(scrub(settings, result.error()));
    return result;
}

// The wire format spoken, coarser than the route: OpenRouter, xAI and OpenAI with a plain key
// share the chat completions format.
enum class Shape { chat_completions, codex_responses, anthropic, gemini };

// The OAuth flag matters for the OpenAI route alone; the other routes keep their shape whatever it
// says.
Shape shape_of(const ProviderClientSettings& settings) {
    switch (settings.route) {
        case ProviderRoute::anthropic: return Shape::anthropic;
        case ProviderRoute::gemini: return Shape::gemini;
        case ProviderRoute::openai: return settings.uses_oauth ? Shape::codex_responses : Shape::chat_completions;
        default: return Shape::chat_completions;
    }
}

// The route's URL, headers and body for one POST.
Result<HttpRequest> build_route_request(const ProviderClientSettings& settings, const ProviderChatRequest& request,
                                        bool stream) {
    // Each TRY below leaves the function with the builder's error, so a half-filled request is
    // never returned.
    HttpRequest http;
    http.method = "POST";
    json body;
    // The chat completions body is written as text at once: it is the one sent every round.
    std::optional<std::string> body_text;
    switch (shape_of(settings)) {
        case Shape::codex_responses:
            // This builder is not told whether the call streams: both kinds of call send the same
            // body, and the whole-body call reads the events out of the finished response text.
            body = TRY(build_codex_responses_body(request));
            http.url = chatgpt_codex_responses_url();
            http.headers = TRY(build_chatgpt_backend_headers(settings.chatgpt_account_id));
            // Must follow the assignment above, which replaces the whole header list and would
            // drop an Authorization header added earlier.
            http.headers.insert(http.headers.begin(), HttpHeader{"Authorization", "Bearer " + settings.credential});
            break;
        case Shape::chat_completions:
            body_text = build_openai_chat_body(settings.route, request, stream);
            http.url = chat_completions_url(settings.route);
            http.user_agent = std::string(kProviderUserAgent);
            http.headers = {{"Authorization", "Bearer " + settings.credential}, {"Content-Type", "application/json"}};
            if (settings.route == ProviderRoute::openrouter) {
                http.headers.push_back({"HTTP-Referer", product_web_page_url()});
                http.headers.push_back({"X-Title", std::string(kOpenRouterTitle)});
            }
            break;
        case Shape::anthropic:
            body = TRY(build_anthropic_body(request));
            // Streaming is asked for by a body field here; a whole-body call leaves the field out.
            if (stream) body["stream"] = true;
            http.url = anthropic_messages_url();
            http.user_agent = std::string(kProviderUserAgent);
            http.headers = {{"x-api-key", settings.credential},
                            {"anthropic-version", std::string(kAnthropicVersion)},
                            {"Content-Type", "application/json"}};
            break;
        case Shape::gemini:
            // The model goes into the URL rather than being left to the body alone, so building
            // the URL can fail. The stream flag plays no part, because this route is answered with
            // whole-body calls.
            http.url = TRY(gemini_generate_content_url(request.model));
            body = TRY(build_gemini_body(request));
            http.user_agent = std::string(kProviderUserAgent);
            http.headers = {{"x-goog-api-key", settings.credential}, {"Content-Type", "application/json"}};
            break;
    }
    // The choice rests on whether the text was set, not on whether it is empty; for the other
    // shapes the JSON value is serialised here.
    http.body = body_text ? std::move(*body_text) : to_compact_json(body);
    return http;
}

// Names the host for an error sentence. A base URL that does not parse, or has no host, is
// returned whole so the sentence still names something.
std::string openai_api_host_name() {
    auto base = openai_api_base_url();
    auto parsed = parse_url(base);
    if (parsed && parsed->host) return *parsed->host;
    return base;
}

// Anthropic and Gemini: "<label> returned HTTP <code>: <message>".
std::optional<std::string> describe_provider_status_error(const ProviderClientSettings& settings, int status,
                                                         const json& reply) {
    // A success status yields nothing, which tells the caller to go on reading the reply.
    if (status >= 200 && status <= 299) return std::nullopt;
    std::string message(kProviderRequestFailed);
    const json* chosen = nullptr;
    // The first place that exists wins, even when it holds no string. With
    // {"error":{"message":5},"message":"busy"} the number is chosen and the general failure text
    // stays; "busy" is not tried. With {"error":"quota"} the first two places are absent and
    // "quota" is used.
    json::json_pointer error_message("/error/message");
    if (reply.contains(error_message))
        chosen = &reply.at(error_message);
    else if (const json* m = json_member(reply, "message"))
        chosen = m;
    else if (const json* e = json_member(reply, "error"))
        chosen = e;
    if (chosen && chosen->is_string()) message = chosen->get<std::string>();
    return std::string(provider_route_label(settings.route)) + " returned HTTP " + std::to_string(status) + ": " +
           scrub(settings, message);
}

// Newlines go between the pieces only: "a" and "b" give "a\nb", one piece stays as it is, and no
// pieces give an empty string.
std::string joined_texts(const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += texts[i];
    }
    return joined;
}

// Trimming is just the test; text that passes keeps its own spaces. A reply made of tool calls
// alone thus has no text rather than an empty one.
std::optional<std::string> text_unless_blank(std::string text) {
    if (trim_unicode_whitespace(text).empty()) return std::nullopt;
    return text;
}

// The response id, the model the provider names (else the request's) and the
// usage (copied as is when present, null included; else an empty object).
void fill_reply_identity(ProviderChatReply& reply, const json& body, std::string_view id_key,
                         std::string_view model_key, std::string_view usage_key, const std::string& request_model) {
    // A missing or non-string id leaves response_id unset, while the model always ends up with a
    // value.
    if (const json* id = json_member(body, id_key); id && id->is_string()) reply.response_id = id->get<std::string>();
    const json* model = json_member(body, model_key);
    reply.model = model && model->is_string() ? model->get<std::string>() : request_model;
    const json* usage = json_member(body, usage_key);
    reply.usage = usage ? *usage : json::object();
}

// The time one transfer may take. When out_of_time is set the deadline has already passed, and
// callers must return before using total.
struct CallLimits {
    std::chrono::milliseconds total;
    bool out_of_time = false;
};

constexpr std::chrono::milliseconds kDeadlineTransferMargin{20};

// Fits the wanted time to the deadline. With 300000 ms wanted and 4999.2 ms left, the rest rounds
// up to 5000 and the margin makes it 5020. Rounding up keeps a last fraction of a millisecond from
// counting as zero, which would mean out of time.
CallLimits limits_for(std::chrono::milliseconds wanted, const ProviderCallControl& control) {
    if (!control.deadline) return {wanted};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*control.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {std::chrono::milliseconds(1), true};
    // A little past the deadline: the transfer's own timer can fire a moment
    // before it, and a caller not yet past it would then send the whole-body
    // fallback after all.
    if (left < wanted) return {left + kDeadlineTransferMargin};
    return {wanted};
}

// The callback is optional, and calling an empty std::function throws, so it is tested first.
bool is_cancelled(const ProviderCallControl& control) { return control.is_cancelled && control.is_cancelled(); }

// A call without a deadline is never past it; the exact moment of the deadline already counts as
// past.
bool past_deadline(const ProviderCallControl& control) {
    return control.deadline && std::chrono::steady_clock::now() >= *control.deadline;
}

// The error of a failed send: cancelled, out of time, or the route's transport text.
std::string transport_failure(const ProviderClientSettings& settings, const ProviderCallControl& control,
                              const std::string& cause) {
    // The caller's own stop comes before the transport's cause, since a transfer ended by a stop
    // also fails with some transport text. The two fixed sentences go out bare because the
    // classifier tests them for equality.
    if (is_cancelled(control)) return std::string(kProviderCallCancelled);
    if (past_deadline(control)) return std::string(kProviderCallOutOfTime);
    // Both remaining texts must open with "Unable to reach ", the prefix by which the classifier
    // knows an unreachable provider.
    if (shape_of(settings) == Shape::codex_responses)
        return "Unable to reach OpenAI ChatGPT/Codex response audience: " + scrub(settings, cause);
    return "Unable to reach " + std::string(provider_route_label(settings.route)) + " provider: " + scrub(settings, cause);
}

// The transport reports its cause as text, so this case is known by its opening words. If they
// changed, an oversized body would be reported as one of the other failures.
bool is_body_too_large(const std::string& error) { return error.starts_with("HTTP response body exceeds"); }

// The closing space belongs to the prefix: the number is read from the character right after it.
constexpr std::string_view kIdleTimeoutPrefix = "HTTP request timed out: no data received for ";

// Rounds to the nearest second for messages: 1600 ms reads "2 s" and 400 ms reads "0 s".
std::string seconds_text(std::chrono::milliseconds span) {
    return std::to_string(std::chrono::round<std::chrono::seconds>(span).count()) + " s";
}

// The silence a call's answer may keep once asked again: the stream's idle bound, within the call's timeout.
std::chrono::milliseconds second_asking_idle_bound(const ProviderClientSettings& settings) {
    // With a call timeout of 300 s and an idle bound of 60 s this gives 60000 ms; with a timeout
    // of 20 s it gives 20000 ms.
    return std::min(settings.timeout, std::chrono::duration_cast<std::chrono::milliseconds>(provider_stream_idle_timeout()));
}

// The silence an idle time-out's text names.
std::chrono::milliseconds idle_timeout_of(std::string_view transport_error) {
    // The text must start with the idle prefix, as both callers check first; substr throws on a
    // text shorter than that. Reading stops at the first non-digit, and without digits the result
    // stays 0.
    std::uint64_t ms = 0;
    const auto digits = transport_error.substr(kIdleTimeoutPrefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    return std::chrono::milliseconds(ms);
}

// What a transfer that failed did once the provider had begun to answer (its head in with a
// success status): it stayed silent past its bound, or its body broke off.
std::string begun_answer_failure(std::string_view transport_error) {
    // Gives a sentence fragment that callers place after "answer". Its fixed words are searched
    // for by the classifier, so they must stay intact.
    if (transport_error.starts_with(kIdleTimeoutPrefix))
        return std::string(kProviderAnswerWentSilent) + " for " + seconds_text(idle_timeout_of(transport_error)) +
               " after it began";
    return std::string(kProviderAnswerBrokeOff);
}

// `idle_bound`: the second asking after a failed stream, which may stay silent no longer than the stream might.
Result<ProviderChatReply> whole_body_call(const ProviderClientSettings& settings, const ProviderChatRequest& request,
                                          const ProviderCallControl& control,
                                          std::optional<std::chrono::milliseconds> idle_bound = std::nullopt) {
    const std::string label(provider_route_label(settings.route));
    // Checked before anything is built, so a call already cancelled sends nothing.
    if (is_cancelled(control)) return fail(std::string(kProviderCallCancelled));
    auto limits = limits_for(settings.timeout, control);
    if (limits.out_of_time) return fail(std::string(kProviderCallOutOfTime));
    HttpRequest http = TRY(build_route_request(settings, request, false));
    http.total_timeout = limits.total;
    // Connecting may use the whole allowance, because the total bound covers it as well.
    http.connect_timeout = limits.total;
    http.max_body_bytes = provider_max_response_bytes();
    http.should_cancel = control.is_cancelled;
    // Without a bound the request keeps its default idle setting, and the total time limits the
    // wait.
    if (idle_bound) http.idle_timeout = *idle_bound;
    int head_status = 0;
    // Notes the status even when the transfer later fails and returns no response. It stays 0 if
    // no head arrived, which is how the failures below tell an answer that began from none.
    http.on_head = [&](int code) { head_status = code; };
    auto sent = platform::send(http);
    const Shape shape = shape_of(settings);
    if (!sent) {
        // An oversized body is named before the deadline is looked at, but a cancelled call still
        // reports the cancellation.
        if (is_body_too_large(sent.error()) && !is_cancelled(control))
            return fail(shape == Shape::codex_responses ? "Unable to read OpenAI ChatGPT/Codex response"
                                                        : "Unable to read " + label + " response");
        if (is_cancelled(control) || past_deadline(control)) return fail(transport_failure(settings, control, sent.error()));
        // Stays empty on a first asking, so the same sentences serve both askings.
        const std::string again = idle_bound ? " when asked again without streaming" : "";
        // Reached, it answered and then failed: saying it could not be reached would be untrue.
        if (head_status >= 200 && head_status <= 299)
            return fail(label + "'s answer " + begun_answer_failure(sent.error()) + again + ": " +
                        scrub(settings, sent.error()));
        // No success head came and the idle bound ran out: the text says the provider sent
        // nothing, which the classifier keeps apart from an unreachable one.
        if (idle_bound && sent.error().starts_with(kIdleTimeoutPrefix))
            return fail(label + " " + std::string(kProviderSentNothing) + " for " +
                        seconds_text(idle_timeout_of(sent.error())) + again);
        return fail(transport_failure(settings, control, sent.error()));
    }
    const HttpResponse& response = *sent;
    const std::string status_text = platform::http_reason_phrase(response.status);

    // Must come before the JSON reading below: this body is a run of events, not one JSON
    // document.
    if (shape == Shape::codex_responses) {
        if (!response.is_success())
            return fail("OpenAI ChatGPT/Codex audience returned " + status_text + ": " +
                        scrub(settings, extract_provider_error_message(response.body)) +
                        ". This OAuth subscription path does not fall back to " + openai_api_host_name() +
                        " or an API key.");
        return scrubbed(settings, parse_codex_responses_events(request.model, response.body));
    }

    // An over-deep reply leaves here with the reader's refusal, while text that is no JSON comes
    // back discarded and is handled next. Both happen before the status is judged, so an HTML page
    // sent with a failure status is reported as non-JSON along with that status.
    auto reply_json = TRY(read_provider_json(response.body));
    if (reply_json.is_discarded()) return fail(label + " returned a non-JSON response (" + status_text + ")");

    ProviderChatReply reply;
    if (shape == Shape::chat_completions) {
        if (!response.is_success()) {
            std::string message(kProviderRequestFailed);
            // Here "error" outranks a top-level "message": {"error":"a","message":"b"} reports
            // "a". An error object without a message is chosen itself but is no string, so the
            // general text stays.
            const json* chosen = nullptr;
            if (const json* error = json_member(reply_json, "error")) {
                const json* inner = json_member(*error, "message");
                chosen = inner ? inner : error;
            } else {
                chosen = json_member(reply_json, "message");
            }
            if (chosen && chosen->is_string()) message = chosen->get<std::string>();
            return fail(label + " returned " + status_text + ": " + scrub(settings, message));
        }
        const json* choices = json_member(reply_json, "choices");
        const json* message =
            choices && choices->is_array() && !choices->empty() ? json_member(choices->front(), "message") : nullptr;
        if (!message) return fail(label + " response has no assistant message");
        // Null or absent content leaves the text unset, as in an answer of tool calls alone; an
        // empty string is kept as given.
        if (const json* content = json_member(*message, "content"); content && content->is_string())
            reply.text = content->get<std::string>();
        if (const json* calls = json_member(*message, "tool_calls"); calls && calls->is_array())
            reply.tool_calls = TRY(scrubbed(settings, parse_provider_tool_calls(*calls)));
        fill_reply_identity(reply, reply_json, "id", "model", "usage", request.model);
        // Reaching this line means a message was found, so choices is a non-empty array whose
        // first element is an object; value() would throw on anything else. An absent reason reads
        // as null and leaves the end as finished.
        if (choices->front().value("finish_reason", json()) == "length") reply.end = ProviderReplyEnd::length;
        return reply;
    }

    if (auto status_error = describe_provider_status_error(settings, response.status, reply_json))
        return fail(*status_error);

    if (shape == Shape::anthropic) {
        const json* content = json_member(reply_json, "content");
        if (!content || !content->is_array()) return fail("Anthropic response has no content blocks");
        std::vector<std::string> texts;
        for (const auto& block : *content) {
            // A block that is no object yields null for both lookups and is skipped. Blocks of
            // other types add no text; the tool-use parser below gets the whole array.
            const json* type = json_member(block, "type");
            const json* text = json_member(block, "text");
            if (type && *type == "text" && text && text->is_string()) texts.push_back(text->get<std::string>());
        }
        reply.text = text_unless_blank(joined_texts(texts));
        reply.tool_calls = TRY(scrubbed(settings, parse_anthropic_tool_uses(*content)));
        fill_reply_identity(reply, reply_json, "id", "model", "usage", request.model);
        if (reply_json.value("stop_reason", json()) == "max_tokens") reply.end = ProviderReplyEnd::length;
        return reply;
    }

    // Asking through the pointer covers every step at once: a missing or empty candidate list
    // gives the error below instead of an exception. Only the first candidate is read.
    json::json_pointer parts_at("/candidates/0/content/parts");
    if (!reply_json.contains(parts_at) || !reply_json.at(parts_at).is_array())
        return fail("Gemini response has no candidate content");
    const json& parts = reply_json.at(parts_at);
    std::vector<std::string> texts;
    for (const auto& part : parts)
        if (const json* text = json_member(part, "text"); text && text->is_string()) texts.push_back(text->get<std::string>());
    reply.text = text_unless_blank(joined_texts(texts));
    // Must run before the function calls are parsed, since that parser is handed the response id
    // set here.
    fill_reply_identity(reply, reply_json, "responseId", "modelVersion", "usageMetadata", request.model);
    reply.tool_calls = TRY(scrubbed(settings, parse_gemini_function_calls(parts, reply.response_id)));
    if (reply_json.value(json::json_pointer("/candidates/0/finishReason"), json()) == "MAX_TOKENS")
        reply.end = ProviderReplyEnd::length;
    return reply;
}

std::unique_ptr<ProviderStreamAssembly> stream_assembly_for(const ProviderClientSettings& settings,
                                                            const ProviderChatRequest& request) {
    // Gives the caller ownership of an assembly matching the shape. Gemini would fall to the
    // default, but its requests are turned to whole-body calls before this point.
    switch (shape_of(settings)) {
        case Shape::anthropic: return std::make_unique<AnthropicStreamAssembly>(request.model);
        case Shape::codex_responses: return std::make_unique<CodexResponsesStreamAssembly>(request.model);
        default:
            return std::make_unique<ChatCompletionsStreamAssembly>(provider_route_label(settings.route), request.model);
    }
}

// `began`: set to how the stream ended early once its provider had begun to answer (it broke off,
// went silent or closed); an answer whose events could not be read leaves it unset.
Result<ProviderChatReply> streamed_attempt(const ProviderClientSettings& settings, const ProviderChatRequest& request,
                                           const TextDeltaSink& on_text_delta, const ProviderCallControl& control,
                                           std::optional<std::string>& began) {
    const std::string label(provider_call_label(settings));
    // The total comes from the longest stream duration, not the call's timeout; that timeout
    // bounds connecting and silence instead, so a long, steady answer is not cut at it.
    auto limits = limits_for(std::chrono::duration_cast<std::chrono::milliseconds>(provider_stream_max_duration()),
                             control);
    if (limits.out_of_time) return fail(std::string(kProviderCallOutOfTime));
    HttpRequest http = TRY(build_route_request(settings, request, true));
    http.total_timeout = limits.total;
    http.connect_timeout = settings.timeout;
    // Once the answer has begun, a silence longer than a user would wait fails the attempt.
    http.idle_timeout = settings.timeout;
    http.body_idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(provider_stream_idle_timeout());
    http.should_cancel = control.is_cancelled;

    const std::size_t cap = provider_max_response_bytes();
    auto assembly = stream_assembly_for(settings, request);
    ProviderEventStreamParser parser(label, on_text_delta, *assembly, cap);
    int status = 0;
    bool head_seen = false;
    std::string error_body;
    // The chunk callback can only answer yes or no, so the reader's error is kept here; otherwise
    // the transport's text for a refused chunk would be all that is left.
    std::optional<std::string> stream_error;
    http.on_head = [&](int code) {
        status = code;
        head_seen = true;
    };
    http.on_body_chunk = [&](std::string_view chunk) {
        // The body of a failure status is gathered raw for its error message and never reaches the
        // event parser or the text sink.
        if (status < 200 || status > 299) {
            // Checked before appending, so the kept text never exceeds the cap; returning false
            // ends the transfer.
            if (error_body.size() + chunk.size() > cap) return false;
            error_body.append(chunk);
            return true;
        }
        auto fed = parser.feed(chunk);
        if (!fed) {
            stream_error = fed.error();
            return false;
        }
        return true;
    };
    auto sent = platform::send(http);
    const bool begun = head_seen && status >= 200 && status <= 299;
    if (!sent) {
        // Comes first because stopping the transfer was this function's own doing. A cancellation
        // at the same moment is not lost: the caller checks for it again before asking a second
        // time.
        if (stream_error) return fail(*stream_error);
        if (is_cancelled(control)) return fail(std::string(kProviderCallCancelled));
        if (past_deadline(control)) return fail(std::string(kProviderCallOutOfTime));
        if (head_seen) {
            if (!begun) return fail("Unable to read " + label + " streaming response");
            // Set only after a success head and a failed transfer, so the caller can say how the
            // stream ended.
            began = begun_answer_failure(sent.error());
            return fail("Unable to read " + label + " event stream");
        }
        return fail(transport_failure(settings, control, sent.error()));
    }
    // Takes the status from the finished response when the head callback never ran.
    if (!head_seen) status = sent->status;
    if (status < 200 || status > 299)
        return fail(label + " returned " + platform::http_reason_phrase(status) + ": " +
                    scrub(settings, extract_provider_error_message(error_body)));
    // The parser is finished before the assembly is asked for its reply. A failure here leaves
    // `began` unset, so a failing second asking reports its own error alone.
    TRY(parser.finish());
    auto reply = scrubbed(settings, assembly->finish());
    if (!reply) return reply;
    // A stream that closed before its provider said the answer ended failed.
    if (reply->end == ProviderReplyEnd::cut_off) {
        began = "closed before the answer ended";
        return fail(label + " stream closed before the answer ended");
    }
    return reply;
}

}  // namespace

std::size_t provider_max_response_bytes() {
    // The fallback is 67108864 bytes. The cap applies to a whole body, a stream's parser and a
    // stream's failure text alike.
    return numeric_setting("ORVEL_QUARN_PROVIDER_MAX_RESPONSE_BYTES", 64ull * 1024 * 1024);
}

std::chrono::seconds provider_stream_idle_timeout() {
    return std::chrono::seconds(numeric_setting("ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS", 60));
}

std::chrono::seconds provider_stream_max_duration() {
    // The setting is a bare count of seconds: "600" gives ten minutes, while "30m" is refused and
    // gives 7200.
    return std::chrono::seconds(numeric_setting("ORVEL_QUARN_PROVIDER_STREAM_MAX_SECONDS", 7200));
}

Result<ProviderChatReply> request_provider_chat_completion(const ProviderClientSettings& settings,
                                                           ProviderChatRequest request,
                                                           const ProviderCallControl& control) {
    // The name map must be made before the request is moved away on the next line.
    const auto names = ProviderToolNameMap::for_request(request);
    auto reply = TRY(whole_body_call(settings, names.to_provider(std::move(request)), control));
    return names.to_tool_ids(std::move(reply));
}

Result<StreamedChatReply> stream_provider_chat_completion(const ProviderClientSettings& settings,
                                                          const ProviderChatRequest& request,
                                                          const TextDeltaSink& on_text_delta,
                                                          const ProviderCallControl& control) {
    const auto names = ProviderToolNameMap::for_request(request);
    // Kept as a copy because both askings send it, and the map made from the caller's request then
    // restores the names in either reply.
    const ProviderChatRequest wire = names.to_provider(request);
    auto whole_body = [&]() -> Result<ProviderChatReply> {
        auto reply = TRY(whole_body_call(settings, wire, control));
        return names.to_tool_ids(std::move(reply));
    };
    // Neither flag is set: nothing was streamed, and nothing was fallen back from.
    if (settings.route == ProviderRoute::gemini) return StreamedChatReply{TRY(whole_body()), false, false};
    std::optional<std::string> began;
    // The attempt's own error text is not passed on; what survives a failure is `began`, used when
    // the second asking fails too.
    auto streamed = streamed_attempt(settings, wire, on_text_delta, control, began);
    if (streamed) return StreamedChatReply{names.to_tool_ids(std::move(*streamed)), true, false};
    // Stopping the run stops the call; a second request would only outlive it.
    if (is_cancelled(control)) return fail(std::string(kProviderCallCancelled));
    if (past_deadline(control)) return fail(std::string(kProviderCallOutOfTime));
    // The second asking is held to the silence the stream was allowed.
    auto second = whole_body_call(settings, wire, control, second_asking_idle_bound(settings));
    if (second) return StreamedChatReply{names.to_tool_ids(std::move(*second)), false, true};
    // The two stop sentences must leave unchanged. Joined to the stream's story they would no
    // longer match exactly and would be classed as ended early instead of stopped.
    if (!began || second.error() == kProviderCallCancelled || second.error() == kProviderCallOutOfTime)
        return fail(second.error());
    // The provider had begun to answer: the text says what became of both askings.
    return fail(std::string(provider_call_label(settings)) + "'s streamed answer " + *began + "; " + second.error());
}

// Sorts a failure by its text alone, so the order of tests matters. A joined text may say that a
// streamed answer closed and then that the provider sent nothing when asked again; the earlier
// test makes it ended_early, not went_silent.
ProviderCallFailure classify_provider_call_failure(std::string_view error) {
    if (error == kProviderCallCancelled || error == kProviderCallOutOfTime) return ProviderCallFailure::stopped;
    if (error.find("'s streamed answer ") != std::string_view::npos ||
        error.find(kProviderAnswerBrokeOff) != std::string_view::npos ||
        error.find(kProviderAnswerWentSilent) != std::string_view::npos)
        return ProviderCallFailure::ended_early;
    if (error.find(kProviderSentNothing) != std::string_view::npos) return ProviderCallFailure::went_silent;
    // Matches at the start only; the same words in the second half of a joined text have already
    // been classed as ended early above.
    if (error.starts_with("Unable to reach ")) return ProviderCallFailure::unreachable;
    return ProviderCallFailure::other;
}

}  // namespace orvel::quarn
