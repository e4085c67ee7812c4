/*
 * Cleans and filters what is offered to a phone: address settings become https base URLs,
 * transport candidates stay only if a probe accepts them, and stream ids are cut down to those fit
 * for the active account. collect_comma_separated_urls sends each piece through
 * normalize_https_transport_url, so one bad piece costs only itself. The functions share no state,
 * and unusable input drops out of a list instead of raising an error.
 */
#include "ombrel/device_server/advertised_addresses.h"

#include <algorithm>

#include "core/column_types.h"
#include "core/text.h"
#include "ombrel/device_server/continuity_transports.h"
#include "ombrel/ledger/continuity_neighbour_validators.h"
#include "core/parsed_url.h"

namespace orvel {

namespace {

constexpr std::string_view kArtifactStream = "stream.orvel.artifacts";
// The final dot keeps this prefix from matching the bare stream above, which the filter tests for
// by equality.
constexpr std::string_view kAccountArtifactStreamPrefix = "stream.orvel.artifacts.";

}  // namespace

std::optional<std::string> normalize_https_transport_url(std::string_view text) {
    auto parsed = parse_url(trim_unicode_whitespace(text));
    if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty()) return std::nullopt;
    // A credential in an address that unauthenticated documents and the QR code show is dropped with it.
    if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
    // A phone cannot reach this desktop through its own loopback or the emulator's alias.
    if (is_loopback_or_emulator_address(*parsed->host) || lower_ascii(*parsed->host) == "localhost")
        return std::nullopt;
    // These parts go before serialising, so settings that differ only in path, query or fragment
    // give the same base.
    parsed->path.clear();
    parsed->query.reset();
    parsed->fragment.reset();
    auto base = parsed->serialize();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::vector<std::string> collect_comma_separated_urls(std::optional<std::string_view> setting, std::size_t max_count) {
    std::vector<std::string> urls;
    if (!setting) return urls;
    std::string_view rest = *setting;
    // The limit counts accepted pieces, not pieces read: with max_count 2, one unusable piece
    // followed by three good ones yields the first two good ones.
    while (urls.size() < max_count) {
        const auto comma = rest.find(',');
        // With no comma left, substr takes the whole remainder. The break below must then come
        // before comma + 1, which would wrap to 0 and read the same piece again.
        if (auto url = normalize_https_transport_url(rest.substr(0, comma))) urls.push_back(std::move(*url));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return urls;
}

std::vector<std::string> collect_json_array_strings(const nlohmann::json* array) {
    std::vector<std::string> strings;
    if (!array || !array->is_array()) return strings;
    for (const auto& element : *array)
        if (element.is_string() && !element.get_ref<const std::string&>().empty())
            strings.push_back(element.get<std::string>());
    return strings;
}

std::vector<OmbrelAdvertisedTransport> retain_ready_advertised_transports(
    std::vector<OmbrelAdvertisedTransport> candidates, const std::function<bool(std::string_view)>& is_ready) {
    std::erase_if(candidates, [&](const OmbrelAdvertisedTransport& candidate) { return !is_ready(candidate.base_url); });
    return candidates;
}

std::vector<std::string> filter_account_stream_ids(std::vector<std::string> stream_ids,
                                                   std::optional<std::string_view> active_account_ref) {
    std::erase_if(stream_ids, [&](const std::string& id) {
        if (id == kArtifactStream) return true;
        if (!id.starts_with(kAccountArtifactStreamPrefix)) return false;
        // Another account's artifact stream must never be advertised to this phone.
        const auto owner = std::string_view(id).substr(kAccountArtifactStreamPrefix.size());
        // Left to right, the active reference is dereferenced only once it is known to exist.
        return !active_account_ref || !validate_artifact_owner_account_ref(owner) || owner != *active_account_ref;
    });
    return stream_ids;
}

Result<std::string> map_stream_id_row(const db::Statement& row) { return account_columns::text(row, 0); }

}  // namespace orvel
