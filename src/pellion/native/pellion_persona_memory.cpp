#include "pellion/native/pellion_persona_memory.h"

#include "core/text.h"
#include "memory/memory_command_state.h"
#include "memory/store/memory_record_store.h"

namespace orvel {

PellionPersonaSources pellion_memory_persona_sources(std::shared_ptr<MemoryCommandState> memory) {
    PellionPersonaSources sources;
    sources.context = [memory](const PellionPersonaRequest&) -> Result<PellionPersonaContext> {
        if (!memory || !memory->active_account_id || memory->database_path.empty())
            return fail("memory authorization denied: no active authenticated Vaskerune account");
        auto connection = TRY(open_memory_database(memory->database_path));
        auto record = TRY(read_memory_record_view_by_id(connection, pellion_persona_memory_id));
        if (!record || record->tombstone || trim_unicode_whitespace(record->markdown).empty())
            return fail("The P.E.L.L.I.O.N. persona document is not in memory.");
        auto context = pellion_persona_fallback_context();
        context.persona_document = record->markdown;
        return context;
    };
    return sources;
}

}  // namespace orvel
