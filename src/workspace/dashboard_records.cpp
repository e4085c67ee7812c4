/*
 * Reads the dashboards table into records through one query, whose row callback converts the
 * columns by position; the first conversion that fails is returned as an error in place of a
 * record.
 */
#include "workspace/dashboard_records.h"

#include "core/column_types.h"

namespace orvel {

Result<std::vector<DashboardRecord>> read_dashboard_rows(WorkspaceDatabase& db) {
    // The indexes 0 to 8 below follow this column list, so a column added or moved here needs its
    // index changed too.
    return db.query_all(R"(
            SELECT id, name, runtime, host_id, url, route_mode, source, status, updated_at
            FROM dashboards
            ORDER BY name ASC, url ASC
            )",
                        [](const db::Statement& row) -> Result<DashboardRecord> {
                            using namespace account_columns;
                            DashboardRecord dashboard;
                            dashboard.id = TRY(text(row, 0));
                            dashboard.name = TRY(text(row, 1));
                            dashboard.runtime = TRY(text(row, 2));
                            // host_id is the one column here that the schema lets be NULL.
                            dashboard.host_id = TRY(optional_text(row, 3));
                            dashboard.url = TRY(text(row, 4));
                            dashboard.route_mode = TRY(text(row, 5));
                            dashboard.source = TRY(text(row, 6));
                            dashboard.status = TRY(text(row, 7));
                            dashboard.updated_at = TRY(text(row, 8));
                            return dashboard;
                        });
}

}  // namespace orvel
