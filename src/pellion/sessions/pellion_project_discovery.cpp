#include "pellion/sessions/pellion_project_discovery.h"

#include "pellion/pellion_families.h"
#include "pellion/pellion_remote_hosts.h"
#include "pellion/pellion_runtime_text.h"

namespace orvel {

Result<PellionProjectDiscovery> discover_pellion_projects(std::string_view source_host,
                                                          std::chrono::milliseconds deadline) {
    auto host = TRY(validate_pellion_ssh_host(source_host));
    auto output = TRY(run_pellion_ssh_command(host, pellion_project_search_command, deadline));
    if (!output.succeeded) {
        auto detail = redact_pellion_runtime_text(output.standard_error, 320);
        if (!detail.empty()) return fail("ORVEL OS could not search " + host + ": " + detail);
        return fail("ORVEL OS could not search for projects on " + host + ".");
    }
    PellionProjectDiscovery discovery;
    discovery.projects = collect_discovered_projects(output.standard_output);
    if (discovery.projects.size() > 80) discovery.projects.resize(80);
    discovery.host = std::move(host);
    return discovery;
}

}  // namespace orvel
