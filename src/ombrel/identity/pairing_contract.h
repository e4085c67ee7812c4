#pragma once
// The fixed words of the pairing protocol this desktop speaks.
#include <array>
#include <cstdint>
#include <string_view>

namespace orvel {

inline constexpr std::string_view kPairingProtocolId = "vaskerune.continuity.pairing.v1";
inline constexpr std::int64_t kPairingProtocolVersion = 1;
inline constexpr std::string_view kLegacyCompanionRoute = "/android/sync-contract";

// The platform word this desktop reports to phones.
inline constexpr std::string_view kDesktopPlatform = "linux";
inline constexpr std::string_view kDesktopRuntimeVersion = "0.2.7";

// The desktop runtime's capabilities, which are also its endpoint route ids.
inline constexpr std::array<std::string_view, 5> kDesktopRuntimeCapabilities{
    "pairing.consume", "pairing.trust", "sync.push", "sync.pull", "sync.ack"};

}  // namespace orvel
