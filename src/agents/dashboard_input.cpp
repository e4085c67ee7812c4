#include "agents/dashboard_input.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"

namespace orvel {

Result<DashboardInput> DashboardInput_deserialize_value(const nlohmann::json& value) {
    DashboardInput in;
    std::array fields{
        value_optional_text_field("id", in.id),
        value_text_field("name", in.name),
        value_text_field("runtime", in.runtime),
        value_optional_text_field("hostId", in.host_id),
        value_text_field("url", in.url),
        value_text_field("routeMode", in.route_mode),
        value_optional_text_field("source", in.source),
    };
    TRY(read_value_record(value, "DashboardInput", fields, false, true));
    return in;
}

}  // namespace orvel
