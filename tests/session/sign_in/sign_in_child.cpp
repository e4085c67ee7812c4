// A child process for the sign-in crash tests: signs in through the command
// dispatcher, sharing the parent's workspace, staging folder and credential store (a
// folder, ORVEL_TEST_CREDENTIAL_DIR), and can be stopped abruptly at a named
// checkpoint (ORVEL_TEST_CRASH_POINT).
//   sign_in_child sign-in <handle> <password>   prints the reply
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "account/memory_authorization.h"
#include "account/session_cleanup/file_credential_store.h"
#include "app/setup_hook.h"
#include "commands/fake_command_shell.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "quarn/quarn_command_state.h"

using namespace orvel;

int main(int argc, char** argv) {
    const char* folder = std::getenv("ORVEL_TEST_CREDENTIAL_DIR");
    const char* root_text = std::getenv("ORVEL_OS_WORKSPACE_ROOT");
    if (!folder || !root_text || argc != 4 || std::string(argv[1]) != "sign-in") {
        std::cerr << "usage: sign_in_child sign-in <handle> <password>\n";
        return 2;
    }
    platform::set_credential_store_for_testing(std::make_shared<testing::FileCredentialStore>(folder));
    workspace_ready.store(true);
    const std::filesystem::path root = root_text;

    testing::CommandHarness harness;
    auto memory = create_memory_command_state(root / "memory", root / "system" / "orvel.db", "device-1", "runtime-1",
                                              lock_account_authority_transition,
                                              [](std::string_view ref) { return require_memory_authorization(ref); });
    if (!memory) return 2;
    harness.states.manage(*memory);
    harness.states.manage(create_quarn_state(root, *memory).value());
    harness.states.manage(create_pellion_runtime(root, *memory).value());

    const auto reply = harness.call(
        "sign_in_account", nlohmann::json{{"input", {{"handle", argv[2]}, {"password", argv[3]}}}}.dump());
    std::cout << reply.json << "\n";
    return reply.is_error ? 1 : 0;
}
