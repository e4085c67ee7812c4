/*
 * Runs one leased memory cognition task through a provider model and reports the outcome through
 * the gateway; it also holds the process-wide resolver that names the provider and model to use.
 * The spawned thread owns its gateway, settings and model name, so the caller need not outlive it.
 * The resolver is set and read under one mutex.
 */
#include "quarn/runtime/lane_completion_worker.h"

#include <mutex>
#include <utility>

#include "core/worker_threads.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/provider/provider_routes.h"
#include "quarn/provider/secret_redaction.h"

namespace orvel::quarn {

namespace {

std::mutex resolver_mutex;
// Created on first use. The reference is to the shared object itself, so resolver_mutex must be
// held while it is read or replaced.
NodeLaneTargetResolver& installed_resolver() {
    static NodeLaneTargetResolver resolver;
    return resolver;
}

}  // namespace

void run_lane_completion_worker(const QuarnMemoryGateway& gateway, const ProviderClientSettings& client,
                                const std::string& model) {
    try {
        if (!gateway.lease_memory_cognition_task || !gateway.report_memory_cognition_task) return;
        auto leased = gateway.lease_memory_cognition_task();
        // A failed lease and a lease that finds no task end alike: no model call and no report.
        if (!leased || !*leased) return;
        const CognitionReviewBatch& batch = **leased;
        ProviderChatRequest request;
        request.model = model;
        request.messages.push_back(ProviderChatMessage{"user", {}, batch.prompt, std::nullopt});
        CognitionReviewResult result;
        result.provider_id = std::string(provider_route_canonical_id(client.route));
        result.model_id = model;
        auto reply = request_provider_chat_completion(client, std::move(request));
        if (reply) {
            result.answer = reply->text.value_or("");
        } else {
            // The error text is redacted before it goes into the report. Each failed call is
            // marked retryable, whatever its cause, while a reply without text counts as an empty
            // answer and not as a failure.
            result.error = redact_secret_values(reply.error());
            result.retryable = true;
        }
        auto proposals = gateway.report_memory_cognition_task(batch, result);
        // Proposals are applied only when both the model call and the report succeeded.
        if (reply && proposals && !proposals->empty() && gateway.apply_memory_provider_capture)
            (void)gateway.apply_memory_provider_capture(batch.request, *proposals);
    } catch (...) {
        // A detached thread that let an exception out would end the process.
    }
}

void spawn_lane_completion_worker(std::shared_ptr<const QuarnMemoryGateway> gateway, ProviderClientSettings client,
                                  std::string model) {
    if (!gateway) return;
    // Named, so it counts among the process's running workers and can be waited
    // for like a run; a thread that cannot start leaves the task queued.
    (void)spawn_named_thread("quarn-node-lane", [gateway = std::move(gateway), client = std::move(client),
                                                 model = std::move(model)] {
        run_lane_completion_worker(*gateway, client, model);
    });
}

void install_node_lane_target_resolver(NodeLaneTargetResolver resolver) {
    std::lock_guard lock(resolver_mutex);
    installed_resolver() = std::move(resolver);
}

Result<NodeLaneTarget> resolve_installed_node_lane_target(const std::filesystem::path& workspace_root,
                                                          std::string_view account_ref,
                                                          ProviderCredentialStore& credentials) {
    // The resolver is copied under the lock but called after its release, so a slow resolver holds
    // nobody up and one that installs another does not deadlock on the mutex.
    NodeLaneTargetResolver resolver;
    {
        std::lock_guard lock(resolver_mutex);
        resolver = installed_resolver();
    }
    if (!resolver) return fail("ORVEL Node is not configured");
    return resolver(workspace_root, account_ref, credentials);
}

}  // namespace orvel::quarn
