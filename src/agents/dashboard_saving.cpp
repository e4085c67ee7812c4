#include "agents/dashboard_saving.h"

#include "core/ids.h"
#include "core/text.h"

namespace orvel {

Result<DashboardRecord> clean_dashboard_input(const DashboardInput& input, const std::string& now) {
    const std::string url(trim_unicode_whitespace(input.url));
    if (url.empty()) return fail("Dashboard URL is required.");
    DashboardRecord record;
    record.id = input.id ? *input.id : "dashboard-" + new_uuid_v4_hex();
    record.name = std::string(trim_unicode_whitespace(input.name));
    record.runtime = std::string(trim_unicode_whitespace(input.runtime));
    record.host_id = non_empty_trimmed(input.host_id);
    record.url = url;
    record.route_mode = std::string(trim_unicode_whitespace(input.route_mode));
    record.source = non_empty_trimmed(input.source).value_or("manual");
    record.status = "saved";
    record.updated_at = now;
    return record;
}

Status upsert_dashboard_row(WorkspaceDatabase& db, const DashboardRecord& dashboard) {
    return db.run(
        "INSERT INTO dashboards (id, name, runtime, host_id, url, route_mode, source, status, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "runtime = excluded.runtime, host_id = excluded.host_id, url = excluded.url, "
        "route_mode = excluded.route_mode, source = excluded.source, status = excluded.status, "
        "updated_at = excluded.updated_at",
        dashboard.id, dashboard.name, dashboard.runtime, dashboard.host_id, dashboard.url, dashboard.route_mode,
        dashboard.source, dashboard.status, dashboard.updated_at);
}

}  // namespace orvel
