#pragma once
// Folders only this user may enter, for files that are later run or trusted: in a
// shared place another user could plant a link or swap a file in between.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache; created nowhere.
Result<std::filesystem::path> user_cache_folder();

// Whether the last part of a private folder may be a link the user made to a
// folder elsewhere (a workspace kept on another drive): the folder it names is
// then held to the same rules.
enum class FolderLink { refused, followed };

// The one rule for every folder the app keeps to this user: makes `folder` (its
// parents as needed, each new one 0700) and requires it to be a real folder, not a
// link, owned by this user; one of ours that is too open is closed to 0700 again,
// and one that cannot be closed is refused. A refusal names the folder and, for
// another user's, that user.
Status ensure_private_folder(const std::filesystem::path& folder, FolderLink link = FolderLink::refused);

// "name (uid N)" for a user id, or "uid N" where the system names none.
std::string describe_user(unsigned uid);

// The bytes of a regular file of this user, opened without following a link.
Result<std::string> read_private_file(const std::filesystem::path& path);

// A new folder of mode 0700 in the system's temporary folder ("<prefix>XXXXXX"),
// removed with all it holds when the last owner lets it go.
class TemporaryPrivateFolder {
public:
    static Result<TemporaryPrivateFolder> create(std::string_view prefix);
    TemporaryPrivateFolder(TemporaryPrivateFolder&& other) noexcept;
    TemporaryPrivateFolder& operator=(TemporaryPrivateFolder&&) = delete;
    TemporaryPrivateFolder(const TemporaryPrivateFolder&) = delete;
    ~TemporaryPrivateFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TemporaryPrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Creates the file anew with mode 0600 (never following or reusing what stands there)
// and writes all of `bytes`.
Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvel::platform
