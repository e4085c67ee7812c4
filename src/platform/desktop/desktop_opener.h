#pragma once
// Hands folders, items and web addresses to the desktop's own handlers:
// xdg-open for folders and addresses, the file manager's ShowItems over D-Bus
// for revealing an item. Every program starts from an argv array.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    // Opens a folder in the file manager.
    virtual Status open_folder(const std::filesystem::path& folder) = 0;
    // Shows the item selected in its folder (FileManager1.ShowItems), else opens
    // the folder that holds it.
    virtual Status reveal_item(const std::filesystem::path& item) = 0;
    // The desktop's default handler for a web address.
    virtual Status open_uri(std::string_view uri) = 0;
};

// Errors are the cause alone; the caller puts its own sentence before it.
std::unique_ptr<DesktopOpener> make_xdg_desktop_opener();

}  // namespace orvel::platform
