#include "maintenance/update_installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "core/sha256.h"
#include "core/text.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHandoffScriptName = "orvel-os-update-handoff.sh";
constexpr std::string_view kHandoffLogName = "orvel-os-update-handoff.log";

std::uint64_t version_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return 0;
    for (char c : part)
        if (c < '0' || c > '9') return 0;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

std::vector<std::uint64_t> first_three_parts(std::string_view version) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (parts.size() < 3 && start <= version.size()) {
        const std::size_t dot = version.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? version.size() : dot;
        parts.push_back(version_part(version.substr(start, end - start)));
        start = end + 1;
    }
    parts.resize(3, 0);
    return parts;
}

std::optional<std::string> trimmed_string_member(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    std::string text(trim_unicode_whitespace(found->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::ordered_json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

// Created new (an earlier script is removed first, never followed).
Status write_handoff_script(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(platform::errno_text(errno));
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (file < 0) return fail(platform::errno_text(errno));
    std::string_view rest = update_handoff_script();
    while (!rest.empty()) {
        const ssize_t written = ::write(file, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = errno;
            ::close(file);
            return fail(platform::errno_text(error));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    const bool flushed = ::fsync(file) == 0;
    const int error = errno;
    ::close(file);
    if (!flushed) return fail(platform::errno_text(error));
    return {};
}

nlohmann::ordered_json not_newer_result(const std::string& version) {
    nlohmann::ordered_json out;
    out["version"] = version;
    out["fileName"] = "";
    out["path"] = "";
    out["sha256"] = "";
    out["status"] = "current at " + std::string(kCurrentAppVersion);
    return out;
}

}  // namespace

bool is_newer_update_version(std::string_view offered, std::string_view current) {
    const auto a = first_three_parts(offered);
    const auto b = first_three_parts(current);
    for (std::size_t i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    return false;
}

Result<UpdatePackage> read_linux_update_package(const nlohmann::ordered_json& manifest) {
    const nlohmann::ordered_json* package = nullptr;
    if (manifest.is_object()) {
        const auto platforms = manifest.find("platforms");
        if (platforms != manifest.end() && platforms->is_object()) {
            const auto linux_member = platforms->find("linux-x64");
            if (linux_member != platforms->end()) package = &*linux_member;
        }
    }
    if (!package) {
        if (manifest.is_object()) {
            const auto platform = manifest.find("platform");
            if (platform != manifest.end() && platform->is_string()) {
                const auto named = lower_ascii(platform->get_ref<const std::string&>());
                if (named != "linux" && named != "linux-x64") return fail(std::string(kUpdatePackageMissing));
            }
        }
        const auto url = manifest.is_object() ? manifest.find("url") : manifest.end();
        if (!manifest.is_object() || url == manifest.end() || !url->is_string())
            return fail(std::string(kUpdatePackageMissing));
        package = &manifest;
    }
    UpdatePackage out;
    auto url = trimmed_string_member(*package, "url");
    if (!url) return fail("Linux update package URL is missing.");
    out.url = std::move(*url);
    out.sha256 = trimmed_string_member(*package, "sha256");
    if (package->is_object()) {
        out.size_bytes = unsigned_member(*package, "sizeBytes");
        if (!out.size_bytes) out.size_bytes = unsigned_member(*package, "size");
    }
    const bool has_file_name = package->is_object() && package->contains("fileName");
    out.file_name = trimmed_string_member(*package, has_file_name ? "fileName" : "package").value_or("ORVEL-OS-Setup.run");
    return out;
}

std::string update_installer_file_name(std::string_view version) {
    std::string name;
    for (char c : version) {
        const auto byte = static_cast<unsigned char>(c);
        const bool refused = byte < 0x20 || byte == 0x7F || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
        name += refused ? '_' : c;
    }
    return "ORVEL-OS-" + name + "-Setup.run";
}

std::string_view update_handoff_script() {
    return R"SCRIPT(#!/bin/sh
# Waits up to 60 s for the app to end, then runs the installer it verified, once
# more checked against its sha256, and logs each step.
pid=$1
installer=$2
log=$3
sha=$4
log_line() {
  printf '%s %s\n' "$(date +%Y-%m-%dT%H:%M:%S.%N%:z)" "$1" >>"$log" 2>/dev/null || :
}
log_line "handoff started pid=$pid installer=$installer"
waited=0
while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 240 ]; do
  sleep 0.25
  waited=$((waited + 1))
done
sleep 0.5
actual=$(sha256sum -b -- "$installer" 2>/dev/null)
if [ "${actual%% *}" != "$sha" ]; then
  log_line "installer checksum mismatch: not launched"
  exit 1
fi
log_line "launching silent installer args=/S /UPDATE /R"
"$installer" /S /UPDATE /R </dev/null >/dev/null 2>&1
log_line "installer exited code=$?"
)SCRIPT";
}

UpdateLaunch standard_update_launch() {
    UpdateLaunch launch;
    launch.start_detached = platform::spawn_detached;
    launch.exit_soon = [] {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ::_exit(0);
        }).detach();
    };
    launch.own_pid = static_cast<int>(::getpid());
    return launch;
}

Result<UpdateHandoff> launch_update_handoff(const fs::path& installer, std::string_view sha256,
                                            const UpdateLaunch& launch) {
    const fs::path folder = installer.parent_path();
    const fs::path script = folder / kHandoffScriptName;
    const fs::path log = folder / kHandoffLogName;
    if (auto written = write_handoff_script(script); !written)
        return fail("Unable to create update handoff script: " + written.error());
    // The file that is run is the file that was checked: hashed again just before the start.
    const auto bytes = platform::read_private_file(installer);
    if (!bytes || sha256_hex(*bytes) != sha256) {
        std::error_code ignored;
        fs::remove(installer, ignored);
        return fail(std::string(kUpdateChecksumMismatch));
    }
    if (::chmod(installer.c_str(), 0700) != 0)
        return fail("Unable to launch silent update handoff: " + platform::errno_text(errno));
    const auto started = launch.start_detached({"/bin/sh", script.string(), std::to_string(launch.own_pid),
                                                installer.string(), log.string(), std::string(sha256)});
    if (!started) return fail("Unable to launch silent update handoff: " + started.error());
    if (launch.exit_soon) launch.exit_soon();
    return UpdateHandoff{"silent update scheduled", "silent-update", log};
}

Result<nlohmann::ordered_json> install_update_from_manifest(const UpdateTransport& transport,
                                                            const UpdateSession& session, const UpdateLaunch& launch,
                                                            std::string_view url) {
    const auto manifest = TRY(check_update_manifest(transport, session, url));
    const auto version_member = manifest.is_object() ? manifest.find("version") : manifest.end();
    const std::string version = version_member != manifest.end() && version_member->is_string()
                                    ? version_member->get<std::string>()
                                    : std::string("latest");
    if (!is_newer_update_version(version, kCurrentAppVersion)) return not_newer_result(version);
    const auto package = TRY(read_linux_update_package(manifest));
    TRY(validate_update_url(package.url, transport.host));
    // An unsigned manifest without a checksum gives nothing to hold the installer to.
    if (!package.sha256) return fail(std::string(kUpdateChecksumMissing));
    if (!transport.download_folder) return fail("Unable to create update download directory: no folder");
    const auto folder = transport.download_folder();
    if (!folder) return fail("Unable to create update download directory: " + folder.error());
    const fs::path installer = *folder / update_installer_file_name(version);
    TRY(with_update_sign_in_retry<std::monostate>(session, [&](const std::optional<std::string>& token) -> Result<std::monostate> {
        TRY(download_update_installer(transport, package.url, installer, token));
        return std::monostate{};
    }));
    const auto read = platform::read_private_file(installer);
    if (!read) return fail("Unable to read update installer: " + read.error());
    const std::string& bytes = *read;
    if (package.size_bytes && *package.size_bytes != 0 && *package.size_bytes != bytes.size()) {
        std::error_code ignored;
        fs::remove(installer, ignored);
        // A small page served in place of the installer is a refused download.
        if (bytes.size() <= 0xFFFFF && bytes.substr(0, 512).find('<') != std::string::npos)
            return fail(std::string(kUpdateSignInRequired));
        return fail("Update installer size mismatch: expected " + std::to_string(*package.size_bytes) + ", received " +
                    std::to_string(bytes.size()) + ".");
    }
    const std::string digest = sha256_hex(bytes);
    if (package.sha256->size() != digest.size() || lower_ascii(*package.sha256) != digest) {
        std::error_code ignored;
        fs::remove(installer, ignored);
        return fail(std::string(kUpdateChecksumMismatch));
    }
    const auto handoff = TRY(launch_update_handoff(installer, digest, launch));
    nlohmann::ordered_json out;
    out["version"] = version;
    out["fileName"] = package.file_name;
    out["path"] = installer.string();
    out["sha256"] = digest;
    out["status"] = handoff.status;
    out["mode"] = handoff.mode;
    out["restartRequired"] = true;
    out["logPath"] = handoff.log_path.string();
    return out;
}

}  // namespace orvel
