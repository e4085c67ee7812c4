#pragma once
// The workspace is the user's alone: its folders 0700 and the app's files in it
// 0600, whatever the umask, so other users of the machine read neither the
// database nor the account, vault or memory files.
#include <filesystem>

#include "core/result.h"

namespace orvel {

// Creates `root` 0700 when it is missing (each new parent 0700 too), then closes
// every folder under it to 0700 and every regular file to 0600. The files in a
// project folder ("projects" of a workspace) are the user's and keep their modes;
// links are never followed. A file that cannot be changed is left as it is.
Status make_workspace_private(const std::filesystem::path& root);

// The folders that hold what the app keeps, the workspace root (which may be the
// user's link to a folder elsewhere), "system" and "vault": each made when missing
// and required to be a folder of this user closed to others, or refused with a
// sentence that names the folder, its owner and what to do. Checked before
// anything is written into them.
Status require_private_workspace_folders(const std::filesystem::path& root);

}  // namespace orvel
