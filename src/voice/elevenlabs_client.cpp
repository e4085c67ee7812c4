/*
 * Talks to the ElevenLabs HTTP API for speech, transcripts and the voice list, and turns each
 * failure into a fixed sentence. Each operation starts from base_request, adds its path and the
 * key header, and arms a guard that wipes that header when the request's scope ends. Speech
 * streams its audio through its own callbacks, while transcription and voice discovery share
 * answer_body. In both paths the head's status is examined before the transport result, so a
 * refused answer is told apart from a broken connection. The client holds only its options, and
 * every call builds its own requests.
 */
#include "voice/elevenlabs_client.h"

#include <algorithm>
#include <string.h>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "platform/http_client_multipart.h"
#include "voice/recording_format.h"

namespace orvel {
namespace {

using platform::HttpHeader;
using platform::HttpRequest;

constexpr std::string_view kTtsModel = "eleven_flash_v2_5";
constexpr std::string_view kSttModel = "scribe_v2";
// Counted in Unicode scalars, unlike kMaxTranscriptAnswerBytes, which bounds the whole JSON answer
// in bytes.
constexpr std::size_t kMaxTranscriptScalars = 20'000;
// With page_size=100 in the request, 20 pages ask for at most 2,000 voices.
constexpr int kMaxVoicePages = 20;

// The wording for one kind of request. The label is set into the middle of status_sentence's
// texts, so it has to read well after "ElevenLabs"; the other two are whole sentences, used when
// no response head arrived.
struct Operation {
    std::string_view label;
    std::string_view timed_out;
    std::string_view unreachable;
};
constexpr Operation kSpeech{"speech generation", "ElevenLabs speech generation timed out. The reply can be retried.",
                            "Unable to reach ElevenLabs for speech generation."};
constexpr Operation kTranscription{"transcription",
                                   "ElevenLabs transcription timed out. The recording can be retried.",
                                   "Unable to reach ElevenLabs for transcription."};
constexpr Operation kDiscovery{"voice discovery", "ElevenLabs voice discovery timed out.",
                               "Unable to reach ElevenLabs to list voices."};

// Meant for statuses outside 200 to 299; callers test that first. 401 and 403 point the user at
// the key, 429 at usage, and anything else shows its number, as in "ElevenLabs transcription
// failed with HTTP 500."
std::string status_sentence(const Operation& operation, int status) {
    if (status == 401 || status == 403)
        return fmt::format("ElevenLabs {} was rejected. Check this account's API key and permissions.",
                           operation.label);
    if (status == 429)
        return fmt::format("ElevenLabs {} is rate-limited or out of quota. Retry after checking provider usage.",
                           operation.label);
    return fmt::format("ElevenLabs {} failed with HTTP {}.", operation.label, status);
}

// The head of an answer as the client judged it: a refused status ends the
// request before its body (the error body is never read).
struct Head {
    // Empty until on_head has run, which is how callers know that no answer came at all.
    std::optional<int> status;
    bool declared_too_large = false;
};

// The request's copy of the key goes with the request, overwritten first.
struct KeyHeaderWipe {
    // A reference, so the guard must be declared after the request it watches: locals are
    // destroyed in reverse order, and the wipe then runs while the headers still exist, on early
    // returns as well.
    HttpRequest& request;
    ~KeyHeaderWipe() {
        // The name is compared exactly, so the key must be added under this very spelling to be
        // found. explicit_bzero is used because a plain memset on memory about to be freed may be
        // optimised away.
        for (auto& header : request.headers)
            if (header.name == "xi-api-key") ::explicit_bzero(header.value.data(), header.value.size());
    }
};

std::optional<std::uint64_t> declared_length(const std::vector<HttpHeader>& headers) {
    for (const auto& header : headers) {
        // Compares with the lower-case spelling only.
        if (header.name != "content-length") continue;
        std::uint64_t value = 0;
        const auto* end = header.value.data() + header.value.size();
        // Digits followed by anything else, such as "12, 12", are passed over and the search goes
        // on. No usable header means the length is unknown, and the limit then rests on the bytes
        // received.
        if (std::from_chars(header.value.data(), end, value).ptr == end) return value;
    }
    return std::nullopt;
}

bool is_loopback_http(std::string_view url) {
    if (!url.starts_with("http://")) return false;
    auto host = url.substr(7);
    host = host.substr(0, host.find_first_of("/?#"));
    // The bracketed address is tested before the cut at ':' below, because it contains colons
    // itself. Only the end of the host or a port may follow, so "[::1]:8080" passes and "[::1]x"
    // does not.
    if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost";
}

// The characters allowed on either side of the slash in a MIME type. Blanks, quotes, semicolons,
// slashes and line breaks are outside the set, and an empty name fails.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
    });
}

std::optional<std::string> mime_essence(std::string_view mime_type) {
    // Cuts parameters off: "audio/webm; codecs=opus" becomes "audio/webm". Without a ';' the whole
    // text is kept.
    const auto essence = trim_unicode_whitespace(mime_type.substr(0, mime_type.find(';')));
    const auto slash = essence.find('/');
    // Splits at the first slash. A second one lands in the subtype, where is_token refuses it, and
    // "audio/" fails on its empty subtype.
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
        !is_token(essence.substr(slash + 1)))
        return std::nullopt;
    return std::string(essence);
}

// A missing member, one that is not a string and one that is blank all give an empty result, so
// callers handle a single case.
std::optional<std::string> trimmed_text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

class HttpElevenLabsClient final : public ElevenLabsClient {
public:
    explicit HttpElevenLabsClient(ElevenLabsClientOptions options) : options_(std::move(options)) {}

    Result<ElevenLabsSpeech> synthesize(std::string_view api_key, std::string_view voice_id,
                                        std::string_view text) override {
        auto request = TRY(base_request("POST", kSpeech, options_.speech_timeout));
        // The format asked for here must agree with the "audio/mpeg" reported in the result below.
        request.url += "/v1/text-to-speech/" + percent_encode_path_segment(voice_id) + "?output_format=mp3_44100_128";
        request.headers.push_back({"xi-api-key", std::string(api_key)});
        const KeyHeaderWipe wipe{request};
        request.headers.push_back({"Content-Type", "application/json"});
        // A generic object, so its members go out in byte order of their keys.
        nlohmann::json body = {{"text", text}, {"model_id", kTtsModel}, {"apply_text_normalization", "auto"}};
        // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw
        // from dump.
        request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // One byte more than the limit, so an overrun without a declared length is seen.
        request.max_body_bytes = kMaxVoiceAudioBytes + 1;
        Head head;
        // The audio goes straight into its final buffer, sized once when the length is declared.
        std::vector<std::uint8_t> audio;
        request.on_head = [&head, &audio](int status, const std::vector<HttpHeader>& headers) {
            head.status = status;
            // Returning false ends the request here, so the body of a refused answer never reaches
            // the audio buffer.
            if (status < 200 || status > 299) return false;
            const auto length = declared_length(headers);
            head.declared_too_large = length && *length > kMaxVoiceAudioBytes;
            // Reserves only after the limit check, so an oversized declaration cannot cause a
            // large allocation.
            if (length && !head.declared_too_large) audio.reserve(static_cast<std::size_t>(*length));
            return !head.declared_too_large;
        };
        request.on_body_chunk = [&audio](std::string_view chunk) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
            audio.insert(audio.end(), bytes, bytes + chunk.size());
            return true;
        };
        auto sent = platform::send(request);
        // From here the order matters: no head, then a refused status, then a declared size over
        // the limit, and only then the transport result. Testing that result first could report a
        // deliberate stop as a read failure.
        if (!head.status) return fail(transport_sentence(kSpeech, sent));
        if (*head.status < 200 || *head.status > 299) return fail(status_sentence(kSpeech, *head.status));
        if (head.declared_too_large) return fail("ElevenLabs speech output exceeded the desktop playback limit.");
        if (!sent) {
            // Depends on the wording of the HTTP client's error. If that text changes, an overrun
            // falls through to the general sentence below.
            if (sent.error().starts_with("HTTP response body exceeds"))
                return fail("ElevenLabs returned invalid or oversized speech audio.");
            return fail("Unable to read ElevenLabs speech audio.");
        }
        // Catches a body of exactly one byte over the limit, which the request's own cap still
        // lets through, and a successful answer without audio.
        if (audio.empty() || audio.size() > kMaxVoiceAudioBytes)
            return fail("ElevenLabs returned invalid or oversized speech audio.");
        return ElevenLabsSpeech{std::move(audio), "audio/mpeg", std::string(kTtsModel), std::string(voice_id)};
    }

    Result<ElevenLabsTranscript> transcribe(std::string_view api_key, std::string_view mime_type,
                                            std::string_view audio) override {
        // The recording's type is checked before any request is built, so an unsupported one costs
        // no network call.
        const auto extension = TRY(detect_recording_format(mime_type));
        const auto essence = mime_essence(mime_type);
        if (!essence) return fail("The recorded audio MIME type is not valid.");
        const platform::MultipartPart parts[] = {
            {"file", std::string(audio), "orvel-voice." + extension, *essence},
            {"model_id", std::string(kSttModel)},
            {"tag_audio_events", "false"},
            {"no_verbatim", "true"},
        };
        auto form = platform::encode_multipart_form(parts);
        if (!form) return fail("Unable to initialize the ElevenLabs voice client.");
        auto request = TRY(base_request("POST", kTranscription, options_.speech_timeout));
        request.url += "/v1/speech-to-text";
        request.headers.push_back({"xi-api-key", std::string(api_key)});
        const KeyHeaderWipe wipe{request};
        // Taken from the encoded form because it names the boundary that separates the parts in
        // this body.
        request.headers.push_back({"Content-Type", form->content_type});
        request.body = std::move(form->body);
        request.max_body_bytes = kMaxTranscriptAnswerBytes;
        const auto body = TRY(answer_body(request, kTranscription, "ElevenLabs returned an unreadable transcript."));
        const auto parsed = parse_json_strict(body);
        if (!parsed) return fail("ElevenLabs returned an unreadable transcript.");
        const auto& value = *parsed;
        const auto text = value.is_object() ? trimmed_text(value, "text") : std::nullopt;
        if (!text) return fail("ElevenLabs returned an empty transcript.");
        // The prefix holds at most 20,000 scalars, so it is shorter than the text exactly when
        // something had to be cut. Such a transcript is refused whole, not shortened.
        if (utf8_prefix_scalars(*text, kMaxTranscriptScalars).size() != text->size())
            return fail("The transcript exceeded the supported voice-turn size.");
        ElevenLabsTranscript transcript{*text, std::string(kSttModel), std::nullopt};
        // Optional: a missing or non-string code leaves the field empty and the transcript still
        // counts.
        if (const auto code = value.find("language_code"); code != value.end() && code->is_string())
            transcript.language_code = code->get<std::string>();
        return transcript;
    }

    Result<std::vector<ElevenLabsVoice>> list_voices(std::string_view api_key) override {
        std::vector<ElevenLabsVoice> voices;
        std::optional<std::string> token;
        for (int page = 1;; ++page) {
            // Each page gets a fresh request with its own key header and guard, wiped at the end
            // of that turn of the loop. The timeout applies per page, and a failure on any page
            // gives up the voices already gathered.
            auto request = TRY(base_request("GET", kDiscovery, options_.page_timeout));
            request.url += "/v2/voices?page_size=100&include_total_count=false&sort=name&sort_direction=asc";
            // The token comes from the service and is escaped so that characters such as '&' or
            // '=' cannot split the query.
            if (token) request.url += "&next_page_token=" + percent_encode_path_segment(*token);
            request.headers.push_back({"xi-api-key", std::string(api_key)});
            const KeyHeaderWipe wipe{request};
            request.max_body_bytes = kMaxVoicePageBytes;
            const auto body = TRY(answer_body(request, kDiscovery, "ElevenLabs returned an unreadable voice list."));
            const auto parsed = parse_json_strict(body);
            if (!parsed || !parsed->is_object() || !parsed->contains("voices") || !(*parsed)["voices"].is_array())
                return fail("ElevenLabs returned an unreadable voice list.");
            const auto& value = *parsed;
            for (const auto& element : value["voices"]) {
                // A malformed entry, or one without a usable id or name, is skipped and does not
                // fail the list. The category may be absent.
                if (!element.is_object()) continue;
                auto id = trimmed_text(element, "voice_id");
                auto name = trimmed_text(element, "name");
                if (!id || !name) continue;
                voices.push_back({std::move(*id), std::move(*name), trimmed_text(element, "category")});
            }
            const auto more = value.find("has_more");
            const bool has_more = more != value.end() && more->is_boolean() && more->get<bool>();
            const auto next = value.find("next_page_token");
            // Set anew from every page, so an old token is never sent twice by default when a page
            // brings none.
            token = next != value.end() && next->is_string() ? std::optional(next->get<std::string>()) : std::nullopt;
            // Going on needs both has_more and a token. At the page limit the loop ends without an
            // error and returns what it has.
            if (!has_more || !token || page >= kMaxVoicePages) break;
        }
        // Sorted here once all pages are in, since the merged list is what the caller shows in
        // order.
        sort_elevenlabs_voices(voices);
        return voices;
    }

private:
    Result<HttpRequest> base_request(std::string method, const Operation&, std::chrono::milliseconds timeout) const {
        // An address in the options wins over the setting. Callers append paths that begin with
        // '/', so a base given there should not end in one.
        const std::string base = options_.base_url.empty()
                                     ? base_url_setting_or(kElevenLabsBaseUrlSetting.data(), kElevenLabsDefaultBaseUrl)
                                     : options_.base_url;
        // The key goes along with every request: https, or plain http on this computer only.
        if (!base.starts_with("https://") && !is_loopback_http(base))
            return fail("Unable to initialize the ElevenLabs voice client.");
        HttpRequest request;
        request.method = std::move(method);
        request.url = base;
        request.total_timeout = timeout;
        request.user_agent = std::string(kElevenLabsUserAgent);
        return request;
    }

    static std::string transport_sentence(const Operation& operation, const Result<platform::HttpResponse>& sent) {
        // Recognises a timeout by the start of the HTTP client's message, so the two texts must
        // stay in step. Everything else counts as unreachable.
        if (!sent && sent.error().starts_with("HTTP request timed out")) return std::string(operation.timed_out);
        return std::string(operation.unreachable);
    }

    // The body of a 2xx answer; other statuses end the request at their head.
    static Result<std::string> answer_body(HttpRequest& request, const Operation& operation,
                                           std::string_view unreadable) {
        Head head;
        // The callback refers to the local head, so the request must not be sent again after this
        // function returns. Size is left to max_body_bytes, which each caller sets beforehand.
        request.on_head = [&head](int status, const std::vector<HttpHeader>&) {
            head.status = status;
            return status >= 200 && status <= 299;
        };
        auto sent = platform::send(request);
        if (!head.status) return fail(transport_sentence(operation, sent));
        if (*head.status < 200 || *head.status > 299) return fail(status_sentence(operation, *head.status));
        // The status was fine but the body did not arrive whole or within its limit, so the
        // caller's own sentence applies.
        if (!sent) return fail(std::string(unreadable));
        return std::move(sent->body);
    }

    ElevenLabsClientOptions options_;
};

}  // namespace

std::string percent_encode_path_segment(std::string_view text) {
    // Dots are escaped only when they are the whole segment: ".." becomes "%2E%2E", while "v1.2"
    // stays as it is.
    const bool dot_segment = text == "." || text == "..";
    std::string out;
    for (const char c : text) {
        // Made unsigned first, so that a byte above 0x7F prints as two hex digits: "é" becomes
        // "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '~' || (c == '.' && !dot_segment);
        if (unreserved) out.push_back(c);
        else out += fmt::format("%{:02X}", byte);
    }
    return out;
}

void sort_elevenlabs_voices(std::vector<ElevenLabsVoice>& voices) {
    std::ranges::stable_sort(voices, [](const ElevenLabsVoice& a, const ElevenLabsVoice& b) {
        const auto left = lower_ascii(a.name);
        const auto right = lower_ascii(b.name);
        // "Adam" and "adam" tie here and the id decides, which puts entries with the same name and
        // id side by side. std::ranges::unique merges only neighbours, so it has to run after the
        // sort.
        if (left != right) return left < right;
        return a.voice_id < b.voice_id;
    });
    const auto repeated = std::ranges::unique(voices, [](const ElevenLabsVoice& a, const ElevenLabsVoice& b) {
        return a.voice_id == b.voice_id;
    });
    voices.erase(repeated.begin(), repeated.end());
}

std::shared_ptr<ElevenLabsClient> make_elevenlabs_client(ElevenLabsClientOptions options) {
    return std::make_shared<HttpElevenLabsClient>(std::move(options));
}

}  // namespace orvel
