#pragma once
// The addresses and continuity streams the device server advertises to a
// paired phone, built from settings, the Tailscale status and the ledger.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/device_server/continuity_transport_state.h"

namespace orvel {

// Advertised URLs per setting (tailscale and LAN each).
inline constexpr std::size_t kMaxConfiguredHttpsUrls = 4;

// The trimmed text as an https base URL ("https://host[:port]"), or nothing
// for another scheme, user information, a loopback host, "localhost" or the
// emulator's host alias 10.0.2.2.
std::optional<std::string> normalize_https_transport_url(std::string_view text);

// The comma-separated pieces (empty ones included) that normalise, in order
// and with repeats, until `max_count` are taken.
std::vector<std::string> collect_comma_separated_urls(std::optional<std::string_view> setting, std::size_t max_count);

// The non-empty strings of a JSON array, unchanged and in order; nothing for no array.
std::vector<std::string> collect_json_array_strings(const nlohmann::json* array);

// The candidates whose base URL the probe finds ready, probed one after the
// other in list order and kept unchanged.
std::vector<OmbrelAdvertisedTransport> retain_ready_advertised_transports(
    std::vector<OmbrelAdvertisedTransport> candidates, const std::function<bool(std::string_view)>& is_ready);

// Drops the bare artifact stream and artifact streams of any account but the
// active one; without an active account every artifact stream is dropped.
std::vector<std::string> filter_account_stream_ids(std::vector<std::string> stream_ids,
                                                   std::optional<std::string_view> active_account_ref);

// Column 0 as text; NULL or another type is the column reader's error.
Result<std::string> map_stream_id_row(const db::Statement& row);

}  // namespace orvel
