#include "ombrel/device_server/continuity_transport_state.h"

#include <array>

#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

ContinuityTransportState current_continuity_transport_state() { return {}; }

nlohmann::ordered_json OmbrelAdvertisedTransport_serialize(const OmbrelAdvertisedTransport& transport) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kind"] = transport.kind;
    json["priority"] = transport.priority;
    json["baseUrl"] = transport.base_url;
    json["tlsRequired"] = transport.tls_required;
    return json;
}

std::string write_advertised_transports_json(const std::vector<OmbrelAdvertisedTransport>& transports) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& transport : transports) list.push_back(OmbrelAdvertisedTransport_serialize(transport));
    return to_compact_json(list);
}

std::string ContinuityTransportState_write_json(const ContinuityTransportState& state) {
    return JsonRecordWriter()
        .integer("port", state.port)
        .text("bindHost", state.bind_host)
        .text("serverUrl", state.server_url)
        .text("localhostUrl", state.localhost_url)
        .text("emulatorUrl", state.emulator_url)
        .text_list("lanUrls", state.lan_urls)
        .text_list("allUrls", state.all_urls)
        .raw("transports", write_advertised_transports_json(state.transports))
        .boolean("phoneReady", state.phone_ready)
        .optional_text("repair", state.repair)
        .finish();
}

Result<std::vector<OmbrelAdvertisedTransport>> read_advertised_transports_json(std::string_view text) {
    std::vector<OmbrelAdvertisedTransport> transports;
    TRY(read_whole_text(
        text,
        [&transports](JsonTextReader& reader) -> Status {
            if (reader.peek() != '[') return reader.type_error("a sequence");
            TRY(reader.begin_array());
            for (bool first = true; TRY(reader.next_element(first)); first = false) {
                OmbrelAdvertisedTransport transport;
                std::array fields{text_field("kind", transport.kind), i64_field("priority", transport.priority),
                                  text_field("baseUrl", transport.base_url),
                                  bool_field("tlsRequired", transport.tls_required)};
                TRY(read_text_record(reader, "OmbrelAdvertisedTransport", fields));
                transports.push_back(std::move(transport));
            }
            reader.leave();
            return {};
        },
        kWireRecordMaxDepth));
    return transports;
}

}  // namespace orvel
