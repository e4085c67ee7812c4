#include "maintenance/update_url_rules.h"

#include "core/settings.h"
#include "core/text.h"

namespace orvel {

std::string update_host() { return lower_ascii(setting_or("ORVEL_UPDATE_HOST", "vaskerune.com")); }

Result<ParsedUrl> validate_update_url(std::string_view url, std::string_view host) {
    auto parsed = parse_url(url);
    if (!parsed) return fail("Invalid update URL: " + parsed.error());
    if (parsed->scheme != "https") return fail("Updates must be served over HTTPS.");
    const std::string named = parsed->host.value_or("");
    if (named != host && named != "www." + std::string(host))
        return fail("Updates must be served from " + std::string(host) + ".");
    if (!parsed->path.starts_with(kUpdateReleaseChannelPrefix))
        return fail("Update path is outside the ORVEL OS release channel.");
    return parsed;
}

std::optional<std::string> update_authorization_value(std::string_view url, const std::optional<std::string>& token,
                                                      std::string_view host) {
    if (!token) return std::nullopt;
    const std::string_view trimmed = trim_unicode_whitespace(*token);
    if (trimmed.empty()) return std::nullopt;
    for (char c : trimmed) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || c == '"' || c == '\\') return std::nullopt;
    }
    if (!validate_update_url(url, host)) return std::nullopt;
    return "Bearer " + std::string(trimmed);
}

bool is_update_sign_in_required(std::string_view text) {
    if (text.find("orvel_os_auth_required") != std::string_view::npos) return true;
    const std::string lowered = lower_ascii(text);
    for (std::string_view form : {"(401)", "error: 401", "401 unauthorized", "401 (unauthorized)", "status code 401"})
        if (lowered.find(form) != std::string::npos) return true;
    return false;
}

std::string redact_update_token(std::string text, const std::optional<std::string>& token) {
    if (!token) return text;
    const std::string needle(trim_unicode_whitespace(*token));
    if (needle.empty()) return text;
    constexpr std::string_view replacement = "[redacted]";
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size()))
        text.replace(at, needle.size(), replacement);
    return text;
}

}  // namespace orvel
