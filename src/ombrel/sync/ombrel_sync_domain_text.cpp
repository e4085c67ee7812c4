/*
 * Reads one sync domain from JSON text by binding its members as reader targets.
 */
#include "ombrel/sync/ombrel_sync_domain_text.h"

#include <array>

#include "core/json_text_reader.h"

namespace orvel {

Result<OmbrelSyncDomain> OmbrelSyncDomain_read_json_for_testing(std::string_view text) {
    OmbrelSyncDomain d;
    // The fields write into d while the text is read, so d is returned after the whole text was
    // accepted.
    std::array fields{text_field("id", d.id), text_field("label", d.label), text_field("direction", d.direction),
                      text_field("status", d.status), text_field("description", d.description)};
    TRY(read_whole_text(text, [&](JsonTextReader& reader) { return read_text_record(reader, "OmbrelSyncDomain", fields); }));
    return d;
}

}  // namespace orvel
