/*
 * Keeps each credential as one file in a folder, so that separate processes given the same folder
 * see the same entries. Every operation finds its file through the same hash of service and user,
 * with no index to keep in step. Writes go to a temporary file first and are then renamed into
 * place.
 */
#include "account/session_cleanup/file_credential_store.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/ids.h"
#include "core/sha256.h"

namespace orvel::testing {

using platform::CredentialError;
using platform::CredentialErrorKind;

FileCredentialStore::FileCredentialStore(std::filesystem::path folder) : folder_(std::move(folder)) {
    // Succeeds when the folder already exists, so a second process can open the same store.
    std::filesystem::create_directories(folder_);
}

std::filesystem::path FileCredentialStore::entry_path(std::string_view service, std::string_view user) const {
    // The NUL separates the names: "ab" with "c" and "a" with "bc" get different files. Hashing
    // also gives a valid file name whatever characters they contain.
    return folder_ / sha256_hex(std::string(service) + '\0' + std::string(user));
}

platform::CredentialStatus FileCredentialStore::open() { return {}; }

platform::CredentialResult<std::string> FileCredentialStore::load(std::string_view service, std::string_view user) {
    std::ifstream in(entry_path(service, user), std::ios::binary);
    if (!in)
        return std::unexpected(CredentialError{CredentialErrorKind::missing, std::string(platform::kCredentialMissingMessage)});
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

platform::CredentialStatus FileCredentialStore::store(std::string_view service, std::string_view user,
                                                      std::string_view secret) {
    const auto target = entry_path(service, user);
    // A fresh suffix keeps two writers apart, and staying in the same folder lets the rename
    // replace the target in one step.
    const auto temporary = target.string() + "." + new_uuid_v4_hex();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << secret;
        if (!out) return std::unexpected(CredentialError{CredentialErrorKind::write_failed, "write failed"});
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) return std::unexpected(CredentialError{CredentialErrorKind::write_failed, error.message()});
    return {};
}

platform::CredentialStatus FileCredentialStore::remove(std::string_view service, std::string_view user) {
    // An entry that is already gone counts as removed, so a removal can be repeated after an
    // interruption.
    if (::unlink(entry_path(service, user).c_str()) != 0 && errno != ENOENT)
        return std::unexpected(CredentialError{CredentialErrorKind::delete_failed, "delete failed"});
    return {};
}

}  // namespace orvel::testing
