#include "pellion/pellion_host_views.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellion/pellion_json_writer.h"
#include "pellion/pellion_record_reader.h"
#include "pellion/pellion_records.h"

namespace orvel {

namespace {

void write_texts(PellionJsonWriter& w, std::string_view name, const std::vector<std::string>& texts) {
    w.key(name);
    w.begin_array();
    for (const auto& text : texts) {
        w.element();
        w.string_value(text);
    }
    w.end_array();
}

void write_connections(PellionJsonWriter& w, const std::vector<PellionRuntimeConnection>& connections) {
    w.key("connections");
    w.begin_array();
    for (const auto& connection : connections) {
        w.element();
        w.out() += write_pellion_runtime_connection(connection);
    }
    w.end_array();
}

template <class T, class Reader>
Result<std::vector<T>> read_record_list(const nlohmann::json& value, std::string_view record, Reader read) {
    if (!value.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence of struct {}", pellion_json_type_text(value),
                                record));
    std::vector<T> out;
    for (const auto& element : value) out.push_back(TRY(read(element)));
    return out;
}

constexpr std::array<std::string_view, 3> host_request_fields = {"id", "label", "sshHost"};
constexpr std::array<std::string_view, 2> native_message_fields = {"role", "content"};

}  // namespace

std::string_view pellion_readiness_state_text(PellionReadinessState state) {
    switch (state) {
    case PellionReadinessState::ready: return "ready";
    case PellionReadinessState::sign_in_required: return "sign-in-required";
    default: return "not-installed";
    }
}

std::string write_pellion_transcript_page(const PellionTranscriptPage& page) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.key("events");
    w.begin_array();
    for (const auto& event : page.events) {
        w.element();
        w.raw_value(event);
    }
    w.end_array();
    w.boolean("hasEarlier", page.has_earlier);
    if (page.active_context_start_seq) w.u64("activeContextStartSeq", *page.active_context_start_seq);
    w.end_object();
    return out;
}

std::string write_pellion_project_discovery(const PellionProjectDiscovery& discovery) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("host", discovery.host);
    w.key("projects");
    w.begin_array();
    for (const auto& project : discovery.projects) {
        w.element();
        w.begin_object();
        w.text("name", project.name);
        w.text("path", project.path);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::string write_pellion_runtime_connection(const PellionRuntimeConnection& c) {
    std::string out;
    PellionJsonWriter w(out);
    const bool ready = c.state == PellionReadinessState::ready;
    w.begin_object();
    w.text("runtime", c.runtime);
    w.text("label", c.label);
    w.boolean("installed", c.installed);
    w.boolean("authenticated", c.authenticated);
    w.boolean("executionAvailable", ready);
    w.boolean("ready", ready);
    w.text("state", pellion_readiness_state_text(c.state));
    w.text("detail", c.detail);
    w.text("connectLabel", c.connect_label);
    w.text("terminalCommand", c.terminal_command);
    w.text("verifyCommand", c.verify_command);
    w.text("agentPrompt", c.agent_prompt);
    write_texts(w, "availableModelIds", c.available_model_ids);
    w.end_object();
    return out;
}

std::string write_pellion_delegate_state(const PellionDelegateState& state) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.boolean("enabled", state.enabled);
    w.u64("readyRuntimeCount", state.ready_runtime_count);
    w.text("routingSummary", state.routing_summary);
    w.end_object();
    return out;
}

std::string write_pellion_status_snapshot(const PellionStatusSnapshot& s) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.boolean("online", s.online);
    w.text("hud", s.hud);
    w.text("activeModelId", s.active_model_id);
    if (s.pending_model_id) w.text("pendingModelId", *s.pending_model_id);
    write_connections(w, s.connections);
    w.key("delegate");
    out += write_pellion_delegate_state(s.delegate);
    w.end_object();
    return out;
}

std::string write_pellion_runtime_host(const PellionRuntimeHost& host) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("id", host.id);
    w.text("label", host.label);
    if (host.ssh_host) w.text("sshHost", *host.ssh_host);
    w.boolean("local", host.local);
    w.boolean("reachable", host.reachable);
    w.text("detail", host.detail);
    write_connections(w, host.connections);
    if (host.checked_at) w.text("checkedAt", *host.checked_at);
    if (host.checking_again) w.boolean("checkingAgain", true);
    w.end_object();
    return out;
}

std::string write_pellion_runtime_option(const PellionRuntimeOption& o) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("id", o.id);
    w.text("label", o.label);
    w.boolean("installed", o.installed);
    w.boolean("signedIn", o.signed_in);
    w.boolean("executionAvailable", o.execution_available);
    w.boolean("ready", o.ready);
    w.text("state", o.state);
    w.text("detail", o.detail);
    w.text("fixCommand", o.fix_command);
    w.text("verifyCommand", o.verify_command);
    if (o.model_id) w.text("modelId", *o.model_id);
    if (o.model_label) w.text("modelLabel", *o.model_label);
    if (!o.available_model_ids.empty()) write_texts(w, "availableModelIds", o.available_model_ids);
    w.end_object();
    return out;
}

std::string write_pellion_usage_window(const PellionUsageWindow& u) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("runtime", u.runtime);
    if (u.model_id) w.text("modelId", *u.model_id);
    w.u64("usedPercent", u.used_percent);
    w.u64("remainingPercent", u.remaining_percent);
    w.text("windowLabel", u.window_label);
    if (u.resets_at) w.u64("resetsAt", *u.resets_at);
    if (u.resets_at_label) w.text("resetsAtLabel", *u.resets_at_label);
    w.end_object();
    return out;
}

std::string write_pellion_model_entry(const PellionModelSpec& model) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("id", model.id);
    w.text("label", model.label);
    w.text("runtime", model.runtime);
    w.text("role", model.role);
    w.end_object();
    return out;
}

std::string write_pellion_native_skill(const PellionNativeSkill& s) {
    std::string out;
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("id", s.id);
    w.text("name", s.name);
    w.boolean("enabled", s.enabled);
    w.text("source", s.source);
    w.text("managedBy", s.managed_by);
    w.text("triggerDescription", s.trigger_description);
    w.text("doctrineVersion", s.doctrine_version);
    w.text("doctrineHash", s.doctrine_hash);
    w.text("doctrinePath", s.doctrine_path);
    w.text("markdown", s.markdown);
    write_texts(w, "connectedRuntimes", s.connected_runtimes);
    w.text("routingSummary", s.routing_summary);
    write_texts(w, "usageSummary", s.usage_summary);
    w.end_object();
    return out;
}

Result<RuntimeHostRequest> RuntimeHostRequest_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "RuntimeHostRequest", host_request_fields));
    return RuntimeHostRequest{TRY(r.text("id")), TRY(r.text("label")), TRY(r.text("sshHost"))};
}

Result<PellionNativeMessage> PellionNativeMessage_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "PellionNativeMessage", native_message_fields));
    return PellionNativeMessage{TRY(r.text("role")), TRY(r.text("content"))};
}

Result<std::optional<std::vector<RuntimeHostRequest>>> read_pellion_machines_argument(const nlohmann::json* value) {
    if (!value || value->is_null()) return std::optional<std::vector<RuntimeHostRequest>>();
    return std::optional<std::vector<RuntimeHostRequest>>(
        TRY(read_record_list<RuntimeHostRequest>(*value, "RuntimeHostRequest", RuntimeHostRequest_from_json)));
}

Result<std::vector<PellionNativeMessage>> read_pellion_messages_argument(const nlohmann::json* value) {
    if (!value) return fail("missing field `messages`");
    return read_record_list<PellionNativeMessage>(*value, "PellionNativeMessage", PellionNativeMessage_from_json);
}

}  // namespace orvel
