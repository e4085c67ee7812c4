#include "agents/machine_sudo_password.h"

#include "core/text.h"
#include "platform/credential_store.h"

namespace orvel {

Result<std::string> load_machine_sudo_password(const MachineRecord& machine) {
    if (!machine.sudo_credential_id || trim_unicode_whitespace(*machine.sudo_credential_id).empty())
        return fail("This machine has no sudo password saved in the vault.");
    const auto store = platform::credential_store();
    if (!store) return fail("Unable to initialize OS credential store: no credential store");
    if (auto opened = store->open(); !opened)
        return fail(platform::describe_credential_error(opened.error(), "Unable to open OS credential store: "));
    auto password = store->load(kMachineSudoService, *machine.sudo_credential_id);
    if (!password)
        return fail(platform::describe_credential_error(password.error(), "Unable to load machine password from vault: "));
    return std::move(*password);
}

}  // namespace orvel
