/*
 * Remembers which two files a backup proof was made for, by what stat reports about them.
 * Recording stores both files' identities and the receipt's id as one JSON object beside the
 * snapshot. Lookup takes the identities afresh and returns the receipt only when everything
 * agrees. The two share nothing but that file, so the member names one writes must be the ones the
 * other reads.
 */
#include "maintenance/legacy_backup_proof_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace orvel {

namespace {

// Follows symbolic links, so the identity is the target's; a missing path or anything but a
// regular file gives nothing.
std::optional<nlohmann::json> identity_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Keeps the sub-second part, so two changes within one second still differ: 2 s and 5 ns
    // become 2000000005.
    const auto nanoseconds = [](const timespec& at) {
        return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(at.tv_nsec);
    };
    // Identities are compared as whole objects: adding or renaming a key here makes every earlier
    // record a mismatch.
    return nlohmann::json{{"changedNs", nanoseconds(info.st_ctim)},
                          {"device", static_cast<std::uint64_t>(info.st_dev)},
                          {"inode", static_cast<std::uint64_t>(info.st_ino)},
                          {"modifiedNs", nanoseconds(info.st_mtim)},
                          {"size", static_cast<std::uint64_t>(info.st_size)}};
}

std::filesystem::path record_path(const std::filesystem::path& snapshot) {
    return snapshot.parent_path() / kLegacyBackupProofRecordName;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (!file.good() && !file.eof()) return std::nullopt;
    return text.str();
}

}  // namespace

std::optional<LegacyBackupReceipt> find_recorded_backup_proof(const std::filesystem::path& snapshot,
                                                              const std::filesystem::path& receipt) {
    const auto text = read_small_file(record_path(snapshot));
    if (!text) return std::nullopt;
    const auto record = parse_json_strict(*text);
    const auto snapshot_identity = identity_of(snapshot);
    const auto receipt_identity = identity_of(receipt);
    if (!record || !record->is_object() || !snapshot_identity || !receipt_identity) return std::nullopt;
    // An absent member reads as JSON null, which equals neither an identity object nor an id
    // string, so an incomplete record is a mismatch.
    const auto member = [&](const char* name) {
        const auto found = record->find(name);
        return found == record->end() ? nlohmann::json() : *found;
    };
    if (member("snapshot") != *snapshot_identity || member("receipt") != *receipt_identity) return std::nullopt;
    const auto receipt_text = read_small_file(receipt);
    if (!receipt_text) return std::nullopt;
    auto parsed = LegacyBackupReceipt_deserialize(*receipt_text);
    // Ties the record to the receipt's parsed content as well as to its file's identity.
    if (!parsed || member("receiptId") != nlohmann::json(parsed->receipt_id)) return std::nullopt;
    return std::move(*parsed);
}

// Takes the identities at the time of the call, so both files must already be in their final
// state.
Status record_backup_proof(const std::filesystem::path& snapshot, const std::filesystem::path& receipt,
                           const LegacyBackupReceipt& verified) {
    const auto snapshot_identity = identity_of(snapshot);
    const auto receipt_identity = identity_of(receipt);
    if (!snapshot_identity || !receipt_identity) return fail("the proven backup files cannot be read");
    const std::string text = to_compact_json(nlohmann::json{
        {"receipt", *receipt_identity}, {"receiptId", verified.receipt_id}, {"snapshot", *snapshot_identity}});
    const auto path = record_path(snapshot);
    const std::filesystem::path staging(path.string() + ".partial");
    // A leftover staging file is truncated and reused; a symbolic link at that name is refused.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    std::size_t written = 0;
    // A write may take fewer bytes than asked: after 100 of 300, the next starts at offset 100.
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int code = errno;
            ::close(fd);
            return fail(std::strerror(code));
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(staging.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
    return {};
}

}  // namespace orvel
