#pragma once
// Wrappers of the commands that open paths and addresses and colour the window.
#include "commands/command_table.h"

namespace orvel {

// Parameters: path.
Result<CommandValue> open_local_path_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> reveal_local_path_command(const CommandContext&, DecodedParameters& parameters);
// Parameters: app, url.
Result<CommandValue> open_external_url_command(const CommandContext&, DecodedParameters& parameters);
// Parameters: app, captionColor, textColor.
Result<CommandValue> apply_window_chrome_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
