#pragma once
// A credential store kept as one file per entry in a folder, so that several test
// processes share it as they would share the OS store. Writes replace the file
// atomically.
#include <filesystem>

#include "platform/credential_store.h"

namespace orvel::testing {

class FileCredentialStore final : public platform::CredentialStore {
public:
    explicit FileCredentialStore(std::filesystem::path folder);

    platform::CredentialStatus open() override;
    platform::CredentialResult<std::string> load(std::string_view service, std::string_view user) override;
    platform::CredentialStatus store(std::string_view service, std::string_view user, std::string_view secret) override;
    platform::CredentialStatus remove(std::string_view service, std::string_view user) override;

    std::filesystem::path entry_path(std::string_view service, std::string_view user) const;

private:
    std::filesystem::path folder_;
};

}  // namespace orvel::testing
