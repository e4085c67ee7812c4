#pragma once
// The Delegate skill as shipped: four documents written once into the workspace,
// after which the user and the agents own them.
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

struct PellionSkillFile {
    std::string_view relative_path;  // below skills/delegate
    std::string content;             // CRLF line ends
};

const std::vector<PellionSkillFile>& pellion_delegate_skill_files();

}  // namespace orvel
