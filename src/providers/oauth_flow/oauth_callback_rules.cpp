/*
 * Checks a callback URL against one pending login and reads the provider's answer out of its
 * query. matched_callback does the shared work: it validates the login's own redirect URI,
 * compares scheme, host, port and path with it, and demands the login's state. The two public
 * functions differ in what follows: one turns a refusal into an error and otherwise returns the
 * code, the other returns the refusal text and treats a mismatch as no refusal. The provider's
 * error words enter messages through sanitize_provider_oauth_text.
 */
#include "providers/oauth_flow/oauth_callback_rules.h"

#include <vector>

#include "core/text.h"
#include "core/parsed_url.h"

namespace orvel {

namespace {

// A redirect that passes has both host and port set, which lets matched_callback dereference them
// without a test of its own.
Result<ParsedUrl> checked_redirect_uri(std::string_view redirect_uri) {
    auto redirect = parse_url(redirect_uri);
    if (!redirect) return fail("OAuth redirect URI is invalid: " + redirect.error());
    if (redirect->scheme != "http") return fail("OAuth redirect URI must use http on the local loopback interface.");
    if (!redirect->host || redirect->host->empty()) return fail("OAuth redirect URI must include localhost or 127.0.0.1.");
    if (lower_ascii(*redirect->host) != "localhost" && *redirect->host != "127.0.0.1")
        return fail("OAuth redirect URI host must be localhost or 127.0.0.1 for the installed app.");
    if (!redirect->port) return fail("OAuth redirect URI must include an explicit loopback port.");
    if (redirect->path.empty() || redirect->path == "/")
        return fail("OAuth redirect URI must include an exact callback path.");
    if (redirect->query || redirect->fragment)
        return fail("OAuth redirect URI must not include query parameters or a fragment.");
    return redirect;
}

// State and code are lists because a query may repeat a key, and the count is checked later. For
// the error and its description the last value wins.
struct CallbackAnswer {
    std::vector<std::string> states;
    std::vector<std::string> codes;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};

// Steps shared by the code extraction and the refusal check: the callback is
// this login's redirect, with exactly its state. Returns the query's answer.
Result<CallbackAnswer> matched_callback(std::string_view callback_url, const ProviderOAuthPendingSecret& pending) {
    auto redirect = TRY(checked_redirect_uri(pending.redirect_uri));
    auto callback = parse_url(trim_unicode_whitespace(callback_url));
    if (!callback) return fail("OAuth callback URL is invalid: " + callback.error());
    if (!callback->host || callback->host->empty()) return fail("OAuth callback URL did not include a loopback host.");
    if (callback->scheme != "http" || lower_ascii(*callback->host) != lower_ascii(*redirect.host) ||
        !callback->port || *callback->port != *redirect.port)
        return fail("OAuth callback origin did not match the pending loopback transaction.");
    if (callback->path != redirect.path) return fail("OAuth callback path mismatch. Expected " + redirect.path + ".");
    if (callback->fragment) return fail("OAuth callback must not include a fragment.");
    CallbackAnswer answer;
    for (auto& [key, value] : parse_form_urlencoded(callback->query.value_or(""))) {
        if (key == "state") answer.states.push_back(value);
        else if (key == "code") answer.codes.push_back(value);
        else if (key == "error") answer.error = value;
        else if (key == "error_description") answer.error_description = value;
    }
    // The count is tested first, so states[0] is read only when it exists. Two state values are
    // refused even if both are right.
    if (answer.states.size() != 1 || answer.states[0] != pending.state)
        return fail("OAuth callback state mismatch. The response was rejected; start a new ORVEL Core login.");
    return answer;
}

// Needs answer.error to be set; both callers test it first. A missing or blank description falls
// back to the fixed sentence.
std::string refusal_text(const CallbackAnswer& answer) {
    std::string description = "The provider did not authorize this request.";
    if (answer.error_description && !trim_unicode_whitespace(*answer.error_description).empty())
        description = *answer.error_description;
    return sanitize_provider_oauth_text(*answer.error) + ": " + sanitize_provider_oauth_text(description);
}

}  // namespace

Result<std::string> extract_oauth_callback_code(std::string_view callback_url,
                                                const ProviderOAuthPendingSecret& pending) {
    auto answer = TRY(matched_callback(callback_url, pending));
    // The error is looked at before the codes, so an answer that carries both yields no code.
    if (answer.error) return fail("OAuth provider returned " + refusal_text(answer));
    // Trimming only serves the blank test; the code itself goes on unchanged, because the token
    // endpoint has to receive what was issued.
    if (answer.codes.size() != 1 || trim_unicode_whitespace(answer.codes[0]).empty())
        return fail("OAuth callback did not include exactly one authorization code.");
    return answer.codes[0];
}

std::optional<std::string> provider_oauth_callback_refusal(std::string_view callback_url,
                                                           const ProviderOAuthPendingSecret& pending) {
    auto answer = matched_callback(callback_url, pending);
    if (!answer || !answer->error) return std::nullopt;
    return refusal_text(*answer);
}

std::string sanitize_provider_oauth_text(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    std::size_t i = 0;
    // The limit counts kept characters, not bytes, and dropped control characters do not use it
    // up. 240 four-byte characters therefore give 960 bytes.
    while (i < text.size() && count < 240) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the expected length, for example 3 for E2. A sequence that is cut
        // off or invalid falls back to one byte, so the loop moves on and never reads past the
        // end.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size() || !is_valid_utf8(text.substr(i, length))) length = 1;
        const auto unit = text.substr(i, length);
        i += length;
        bool is_control = false;
        if (length == 1) is_control = lead <= 0x1F || lead == 0x7F;
        // U+0080-U+009F are written C2 80 - C2 9F.
        if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(unit[1]) <= 0x9F) is_control = true;
        if (is_control) continue;
        kept.append(unit);
        ++count;
    }
    // Trimming after the cut removes a space left at the limit, so the result may be shorter than
    // 240 characters.
    return std::string(trim_unicode_whitespace(kept));
}

}  // namespace orvel
