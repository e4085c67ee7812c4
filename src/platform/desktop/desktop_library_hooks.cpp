/*
 * Builds one hook table on first use and shares it.
 */
#include "platform/desktop/desktop_library_hooks.h"

namespace orvel::platform {

DesktopLibraryHooks& desktop_library_hooks() {
    static DesktopLibraryHooks hooks;
    return hooks;
}

}  // namespace orvel::platform
