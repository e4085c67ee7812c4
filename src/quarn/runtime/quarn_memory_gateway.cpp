/*
 * Builds the gateway a turn uses for memory: a struct of callbacks filled once and handed out as
 * const. With a memory command state, the read slot goes through a port and the other six through
 * one shared access object for the same account. Without a state only the read slot is filled, so
 * callers must test the other slots before calling them.
 */
#include "quarn/runtime/quarn_memory_gateway.h"

#include <utility>
#include <variant>

namespace orvel::quarn {

namespace {

// The read slot over a port: the port already checks the principal and adds the prefix.
std::function<Result<QuarnMemoryReadResult>(const QuarnMemoryReadRequest&)> read_slot(
    std::shared_ptr<QuarnMemoryPort> port) {
    return [port = std::move(port)](const QuarnMemoryReadRequest& request) {
        return port->read_canonical_memory(request);
    };
}

}  // namespace

std::shared_ptr<const QuarnMemoryGateway> bind_quarn_memory_gateway(std::shared_ptr<MemoryCommandState> state,
                                                                    std::string account_ref) {
    auto gateway = std::make_shared<QuarnMemoryGateway>();
    QuarnRuntimeContext reader;
    reader.memory = state;
    // The port is opened even for a null state, so the read slot is set on every gateway returned
    // from here.
    gateway->read_canonical_memory = read_slot(open_quarn_memory_port(reader, account_ref));
    if (!state) return gateway;
    // Shared by the six callbacks below, so they act for one account, and the object lives until
    // the last of them is gone.
    const auto access = std::make_shared<const CapturedMemoryAccess>(CapturedMemoryAccess{state, account_ref});
    gateway->capture_user_message_memory = [access](TurnProfileFactInput turn) {
        // Replaces whatever source the caller set; turn is a by-value parameter, so the caller's
        // own object keeps its value.
        turn.source_kind = std::string(kQuarnUserMessageMemorySource);
        return access->capture_turn_profile_facts(turn);
    };
    gateway->read_turn_memory_context = [access](const MemoryNodeContextRequest& request) {
        return access->read_memory_node_context(request);
    };
    gateway->enqueue_memory_cognition_task = [access](const CognitionTaskInput& task) {
        return access->enqueue_cognition_task(task);
    };
    gateway->lease_memory_cognition_task = [access] { return access->lease_cognition_tasks(); };
    gateway->report_memory_cognition_task = [access](const CognitionReviewBatch& batch,
                                                     const CognitionReviewResult& result) {
        return access->finish_cognition_task(batch, result);
    };
    gateway->apply_memory_provider_capture = [access](const CognitionReviewRequest& request,
                                                      const std::vector<ProviderAssistedCandidate>& proposals) {
        return access->capture_provider_proposed_facts(request, proposals);
    };
    return gateway;
}

std::shared_ptr<const QuarnMemoryGateway> obtain_quarn_memory_gateway(const QuarnRuntimeContext& context,
                                                                      std::string_view account_ref) {
    // A null state held in the variant is not bound; it falls through to the port path, as does a
    // runtime that holds something other than a state.
    if (const auto* held = std::get_if<std::shared_ptr<MemoryCommandState>>(&context.memory); held && *held)
        return bind_quarn_memory_gateway(*held, std::string(account_ref));
    auto gateway = std::make_shared<QuarnMemoryGateway>();
    gateway->read_canonical_memory = read_slot(open_quarn_memory_port(context, account_ref));
    return gateway;
}

}  // namespace orvel::quarn
