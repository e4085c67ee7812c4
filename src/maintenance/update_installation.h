#pragma once
// install_update_from_manifest: a newer version's Linux installer downloaded into
// the private update folder, its size and sha256 checked, then a detached sh
// hand-off that waits for this process to end and runs it; this process ends
// itself 1.5 seconds later.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "maintenance/update_transport.h"

namespace orvel {

inline constexpr std::string_view kCurrentAppVersion = "0.2.7";
inline constexpr std::string_view kUpdateChecksumMismatch = "Update installer checksum mismatch.";
inline constexpr std::string_view kUpdatePackageMissing = "Update manifest does not include a Linux x64 package.";
inline constexpr std::string_view kUpdateChecksumMissing =
    "Update package gives no sha256 checksum: the installer was not downloaded.";

// The first three dot-separated parts as unsigned numbers (a part that is not one counts 0).
bool is_newer_update_version(std::string_view offered, std::string_view current);

struct UpdatePackage {
    std::string url;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size_bytes;
    std::string file_name;
};
// platforms["linux-x64"], else the manifest itself when its "platform" names Linux
// (or it has none) and it carries a "url".
Result<UpdatePackage> read_linux_update_package(const nlohmann::ordered_json& manifest);

// "ORVEL-OS-<version>-Setup.run" with every character a file name cannot hold replaced.
std::string update_installer_file_name(std::string_view version);

// The hand-off's shell script: $1 the app's pid, $2 the installer, $3 the log, $4 its sha256.
std::string_view update_handoff_script();

struct UpdateLaunch {
    std::function<Status(const std::vector<std::string>& argv)> start_detached;
    // Ends this process with code 0 a moment later, without the normal shut-down.
    std::function<void()> exit_soon;
    int own_pid = 0;
};
// spawn_detached and a 1.5 s timer that ends the process.
UpdateLaunch standard_update_launch();

struct UpdateHandoff {
    std::string status;
    std::string mode;
    std::filesystem::path log_path;
};
// Writes the script beside the installer, checks the installer's hash once more and starts the hand-off.
Result<UpdateHandoff> launch_update_handoff(const std::filesystem::path& installer, std::string_view sha256,
                                            const UpdateLaunch& launch);

Result<nlohmann::ordered_json> install_update_from_manifest(const UpdateTransport& transport,
                                                            const UpdateSession& session, const UpdateLaunch& launch,
                                                            std::string_view url);

}  // namespace orvel
