/*
 * Walks a folder's entries, flat or into subfolders, through one shared loop that takes either
 * standard iterator and the error from opening it.
 */
#include "core/directory_walk.h"

namespace orvel {
namespace {

template <typename Iterator>
std::error_code walk(Iterator entries, std::error_code opened,
                     const std::function<WalkStep(const std::filesystem::directory_entry&)>& visit) {
    // Without this check an unreadable folder would look like an empty one, since a failed open
    // also leaves the end iterator.
    if (opened) return opened;
    std::error_code error;
    for (const Iterator end; entries != end; entries.increment(error)) {
        if (error) return error;
        if (visit(*entries) == WalkStep::stop) return {};
    }
    // A failed increment makes the iterator equal to the end, so its error is reported here.
    return error;
}

}  // namespace

std::error_code walk_directory(const std::filesystem::path& folder,
                               const std::function<WalkStep(const std::filesystem::directory_entry&)>& visit) {
    std::error_code opened;
    std::filesystem::directory_iterator entries(folder, opened);
    return walk(std::move(entries), opened, visit);
}

std::error_code walk_directory_recursively(const std::filesystem::path& folder,
                                           const std::function<WalkStep(const std::filesystem::directory_entry&)>& visit) {
    std::error_code opened;
    std::filesystem::recursive_directory_iterator entries(folder, opened);
    return walk(std::move(entries), opened, visit);
}

}  // namespace orvel
