/*
 * Converts workspace records, and a few discovery and sync results, into JSON objects with
 * camelCase keys. Small converters are reused by larger ones, up to the one for the whole
 * snapshot, which the compact serializer turns into text. Keys appear in the order they are
 * assigned. The snapshot file writer compares that text byte for byte, so renaming or reordering a
 * key makes the affected files be rewritten even when the data is the same.
 */
#include "snapshot/workspace_snapshot_json.h"

#include "core/json.h"

namespace orvel {

namespace {

// Starting from an explicit array makes an empty list come out as [] and not as null. Order and
// duplicates are kept as they are in the vector.
OrderedJson text_list(const std::vector<std::string>& items) {
    OrderedJson array = OrderedJson::array();
    for (const auto& item : items) array.push_back(item);
    return array;
}

}  // namespace

// These six keys are also the beginning of a tool execution receipt, whose converter calls this
// one. A key added here shows up in both.
OrderedJson to_ordered_json(const Receipt& receipt) {
    OrderedJson json = OrderedJson::object();
    json["id"] = receipt.id;
    json["timestamp"] = receipt.timestamp;
    json["action"] = receipt.action;
    json["target"] = receipt.target;
    json["result"] = receipt.result;
    json["proof"] = receipt.proof;
    return json;
}

OrderedJson to_ordered_json(const ActionTemplate& action) {
    OrderedJson json = OrderedJson::object();
    json["id"] = action.id;
    json["name"] = action.name;
    json["scope"] = action.scope;
    json["target"] = action.target;
    json["mode"] = action.mode;
    json["risk"] = action.risk;
    // This stays a JSON boolean, unlike the mode and risk values around it, which are passed on as
    // the record holds them.
    json["requiresConfirmation"] = action.requires_confirmation;
    json["createdAt"] = action.created_at;
    return json;
}

OrderedJson to_ordered_json(const ProjectRecord& project) {
    OrderedJson json = OrderedJson::object();
    json["id"] = project.id;
    json["name"] = project.name;
    json["kind"] = project.kind;
    // The six optional columns, sourcePath to logoRef, keep their keys even without a value, so
    // each project has the same fifteen keys.
    json["sourcePath"] = json_or_null(project.source_path);
    json["sourceHost"] = json_or_null(project.source_host);
    json["remotePath"] = json_or_null(project.remote_path);
    json["url"] = json_or_null(project.url);
    json["goalMd"] = json_or_null(project.goal_md);
    json["logoRef"] = json_or_null(project.logo_ref);
    json["status"] = project.status;
    json["ownerAccountRef"] = project.owner_account_ref;
    json["revision"] = project.revision;
    json["originDeviceId"] = project.origin_device_id;
    json["sourceDeviceId"] = project.source_device_id;
    json["updatedAt"] = project.updated_at;
    return json;
}

// This is the full form, used for registry/dashboards.json and the whole snapshot. The memory
// manifest builds its own shorter entry without source and updatedAt, so a key added here does not
// reach it.
OrderedJson to_ordered_json(const DashboardRecord& dashboard) {
    OrderedJson json = OrderedJson::object();
    json["id"] = dashboard.id;
    json["name"] = dashboard.name;
    json["runtime"] = dashboard.runtime;
    json["hostId"] = json_or_null(dashboard.host_id);
    json["url"] = dashboard.url;
    json["routeMode"] = dashboard.route_mode;
    json["source"] = dashboard.source;
    json["status"] = dashboard.status;
    json["updatedAt"] = dashboard.updated_at;
    return json;
}

// The same object becomes memory/vault.json, the memoryVault member of the snapshot and, with its
// keys sorted, the vault member of the memory manifest. A new key therefore appears in all three.
OrderedJson to_ordered_json(const MemoryVault& vault) {
    OrderedJson json = OrderedJson::object();
    json["id"] = vault.id;
    json["name"] = vault.name;
    json["connectorKind"] = vault.connector_kind;
    json["machineId"] = json_or_null(vault.machine_id);
    json["rootPath"] = vault.root_path;
    json["status"] = vault.status;
    json["noteCount"] = vault.note_count;
    json["linkCount"] = vault.link_count;
    json["manifestPath"] = json_or_null(vault.manifest_path);
    json["updatedAt"] = vault.updated_at;
    return json;
}

// The memory manifest copies this object whole, so whatever is added here can be read there as
// well as in memory/notes.json.
OrderedJson to_ordered_json(const MemoryNote& note) {
    OrderedJson json = OrderedJson::object();
    json["id"] = note.id;
    json["title"] = note.title;
    json["path"] = note.path;
    json["relativePath"] = note.relative_path;
    json["hash"] = note.hash;
    // The seven lists from tags to agentRefs are written even when empty, so a reader finds an
    // array under each of these keys.
    json["tags"] = text_list(note.tags);
    json["links"] = text_list(note.links);
    json["backlinks"] = text_list(note.backlinks);
    json["frontmatter"] = text_list(note.frontmatter);
    json["attachments"] = text_list(note.attachments);
    json["projectRefs"] = text_list(note.project_refs);
    json["agentRefs"] = text_list(note.agent_refs);
    json["source"] = note.source;
    json["updatedAt"] = note.updated_at;
    return json;
}

// Enabled and disabled links have the same form; telling them apart is left to the reader of
// enabled. The memory manifest does so when it fills sharedAgentIds.
OrderedJson to_ordered_json(const MemoryAgentLink& link) {
    OrderedJson json = OrderedJson::object();
    json["agentId"] = link.agent_id;
    json["enabled"] = link.enabled;
    json["accessMode"] = link.access_mode;
    json["scopes"] = text_list(link.scopes);
    json["updatedAt"] = link.updated_at;
    return json;
}

// Written only as a nested part of a seat, yet it carries seatId itself, so the policy can be
// matched to its seat after being taken out of it.
OrderedJson to_ordered_json(const AgentToolPolicy& policy) {
    OrderedJson json = OrderedJson::object();
    json["seatId"] = policy.seat_id;
    json["allowedCapabilityIds"] = text_list(policy.allowed_capability_ids);
    json["approvalMode"] = policy.approval_mode;
    json["memoryAccess"] = policy.memory_access;
    json["receiptScope"] = policy.receipt_scope;
    json["updatedAt"] = policy.updated_at;
    return json;
}

// Seats have no snapshot file of their own. They reach disk inside system/workspace.json and are
// also part of the agentic runtime preview, where the keys are sorted again.
OrderedJson to_ordered_json(const AgentSeat& seat) {
    OrderedJson json = OrderedJson::object();
    json["id"] = seat.id;
    json["name"] = seat.name;
    json["kind"] = seat.kind;
    json["runtime"] = seat.runtime;
    json["role"] = seat.role;
    json["description"] = seat.description;
    json["hostId"] = json_or_null(seat.host_id);
    json["agentId"] = json_or_null(seat.agent_id);
    json["modelProvider"] = json_or_null(seat.model_provider);
    json["modelId"] = json_or_null(seat.model_id);
    json["status"] = seat.status;
    json["userConfigurable"] = seat.user_configurable;
    // The policy is nested as an object and has its own updatedAt, separate from the seat's
    // updatedAt on the next line.
    json["toolPolicy"] = to_ordered_json(seat.tool_policy);
    json["updatedAt"] = seat.updated_at;
    return json;
}

// The preview and the whole snapshot both use this form. A capability that is not enabled is still
// written, with enabled set to false.
OrderedJson to_ordered_json(const ToolCapability& capability) {
    OrderedJson json = OrderedJson::object();
    json["id"] = capability.id;
    json["name"] = capability.name;
    json["description"] = capability.description;
    json["category"] = capability.category;
    json["risk"] = capability.risk;
    json["defaultApproval"] = capability.default_approval;
    json["requiresReceipt"] = capability.requires_receipt;
    json["enabled"] = capability.enabled;
    return json;
}

OrderedJson to_ordered_json(const ToolExecutionReceipt& receipt) {
    // Starts from the plain receipt's object and appends to it, giving eleven keys: the six of the
    // receipt first, then the five below.
    OrderedJson json = to_ordered_json(receipt.receipt);
    json["seatId"] = json_or_null(receipt.seat_id);
    json["capabilityId"] = json_or_null(receipt.capability_id);
    json["approvalMode"] = json_or_null(receipt.approval_mode);
    // userApproved and simulated can each be missing, which is different from false: the record
    // says no in one case and nothing in the other.
    json["userApproved"] = json_or_null(receipt.user_approved);
    json["simulated"] = json_or_null(receipt.simulated);
    return json;
}

// Builds the four lists first and then moves them into one object, so the key order of the result
// is set by the last block and not by the order of the loops.
OrderedJson to_ordered_json(const ProductivityState& productivity) {
    OrderedJson calendars = OrderedJson::array();
    for (const auto& calendar : productivity.calendars) {
        OrderedJson json = OrderedJson::object();
        json["id"] = calendar.id;
        json["provider"] = calendar.provider;
        json["label"] = calendar.label;
        json["status"] = calendar.status;
        json["credentialRef"] = json_or_null(calendar.credential_ref);
        json["updatedAt"] = calendar.updated_at;
        // The object is created anew on each pass, so moving it into the array leaves nothing
        // behind that a later pass could reuse.
        calendars.push_back(std::move(json));
    }
    OrderedJson events = OrderedJson::array();
    for (const auto& event : productivity.events) {
        OrderedJson json = OrderedJson::object();
        json["id"] = event.id;
        // Events refer to their calendar by id and stay in one flat list; they are not nested
        // under the calendar entries.
        json["calendarId"] = event.calendar_id;
        json["title"] = event.title;
        json["startAt"] = event.start_at;
        json["endAt"] = event.end_at;
        json["source"] = event.source;
        json["projectRef"] = json_or_null(event.project_ref);
        events.push_back(std::move(json));
    }
    OrderedJson todos = OrderedJson::array();
    for (const auto& todo : productivity.todos) {
        OrderedJson json = OrderedJson::object();
        json["id"] = todo.id;
        json["title"] = todo.title;
        json["status"] = todo.status;
        json["dueAt"] = json_or_null(todo.due_at);
        json["source"] = todo.source;
        json["projectRef"] = json_or_null(todo.project_ref);
        todos.push_back(std::move(json));
    }
    OrderedJson entries = OrderedJson::array();
    for (const auto& entry : productivity.time_entries) {
        OrderedJson json = OrderedJson::object();
        json["id"] = entry.id;
        json["label"] = entry.label;
        json["startedAt"] = entry.started_at;
        // Only the end of a time entry is optional; startedAt is written straight from the record.
        json["endedAt"] = json_or_null(entry.ended_at);
        json["source"] = entry.source;
        json["projectRef"] = json_or_null(entry.project_ref);
        entries.push_back(std::move(json));
    }
    OrderedJson json = OrderedJson::object();
    json["calendars"] = std::move(calendars);
    json["events"] = std::move(events);
    json["todos"] = std::move(todos);
    json["timeEntries"] = std::move(entries);
    json["updatedAt"] = productivity.updated_at;
    return json;
}

// The full machine record for registry/machines.json and the snapshot. The memory manifest takes
// only id, name, sshHost and status from the record itself, so the sudo fields written here do not
// appear in it.
OrderedJson to_ordered_json(const MachineRecord& machine) {
    OrderedJson json = OrderedJson::object();
    json["id"] = machine.id;
    json["name"] = machine.name;
    json["role"] = machine.role;
    json["os"] = machine.os;
    json["sshHost"] = json_or_null(machine.ssh_host);
    json["sudoCredentialId"] = json_or_null(machine.sudo_credential_id);
    json["sudoAccess"] = machine.sudo_access;
    json["tags"] = text_list(machine.tags);
    json["status"] = machine.status;
    json["updatedAt"] = machine.updated_at;
    return json;
}

// Like machines and dashboards, agents have a shorter form in the memory manifest. Role,
// messageCommand, risk, status and updatedAt are written here but not there.
OrderedJson to_ordered_json(const AgentRecord& agent) {
    OrderedJson json = OrderedJson::object();
    json["id"] = agent.id;
    json["name"] = agent.name;
    json["runtime"] = agent.runtime;
    json["hostId"] = json_or_null(agent.host_id);
    json["role"] = agent.role;
    json["soulPath"] = json_or_null(agent.soul_path);
    json["workingDirectory"] = json_or_null(agent.working_directory);
    json["messageCommand"] = json_or_null(agent.message_command);
    json["risk"] = agent.risk;
    json["status"] = agent.status;
    json["updatedAt"] = agent.updated_at;
    return json;
}

// Supplies the common overload name, so callers treat the account like the other records; the keys
// are chosen by account_state_to_json. The result is used for system/account.json and for the
// account member of the snapshot.
OrderedJson to_ordered_json(const AccountState& account) { return account_state_to_json(account); }

// During bootstrap the login recovery results are put into the provider state before it is
// converted, so vault/provider.json and the returned snapshot agree on them.
OrderedJson to_ordered_json(const ProviderState& provider) { return provider_state_to_json(provider); }

// Used for system/ombrel-sync.json, the whole snapshot and the preview, which sorts the keys
// again.
OrderedJson to_ordered_json(const OmbrelSyncState& sync) { return ombrel_sync_state_to_json(sync); }

// Writes the nineteen members in the order the struct declares them. A field added to the struct
// stays out of the JSON until it gets a line here. Most members go through the same converters as
// their own files, so system/workspace.json matches those files in form.
OrderedJson to_ordered_json(const WorkspaceSnapshot& snapshot) {
    OrderedJson json = OrderedJson::object();
    json["rootPath"] = snapshot.root_path;
    json["folders"] = text_list(snapshot.folders);
    json["account"] = to_ordered_json(snapshot.account);
    json["provider"] = to_ordered_json(snapshot.provider);
    json["memoryVault"] = to_ordered_json(snapshot.memory_vault);
    json["memoryNotes"] = to_ordered_json(snapshot.memory_notes);
    json["memoryLinks"] = to_ordered_json(snapshot.memory_links);
    json["agentSeats"] = to_ordered_json(snapshot.agent_seats);
    json["toolCapabilities"] = to_ordered_json(snapshot.tool_capabilities);
    json["toolExecutionReceipts"] = to_ordered_json(snapshot.tool_execution_receipts);
    json["productivity"] = to_ordered_json(snapshot.productivity);
    json["ombrelSync"] = to_ordered_json(snapshot.ombrel_sync);
    json["machines"] = to_ordered_json(snapshot.machines);
    json["agents"] = to_ordered_json(snapshot.agents);
    json["dashboards"] = to_ordered_json(snapshot.dashboards);
    json["projects"] = to_ordered_json(snapshot.projects);
    json["actions"] = to_ordered_json(snapshot.actions);
    json["receipts"] = to_ordered_json(snapshot.receipts);
    json["thisComputerOs"] = snapshot.this_computer_os;
    return json;
}

// Gives the same tree and key order as system/workspace.json, but as compact text and without
// writing a file.
Result<std::string> serialize_workspace_snapshot_json(const WorkspaceSnapshot& snapshot) {
    return to_compact_json(to_ordered_json(snapshot));
}

// A discovered agent has no id, hostId or updatedAt, unlike a registered one. The optional paths
// and the message command keep their keys when there is no value.
OrderedJson to_ordered_json(const DiscoveredAgent& agent) {
    OrderedJson json = OrderedJson::object();
    json["name"] = agent.name;
    json["runtime"] = agent.runtime;
    json["path"] = json_or_null(agent.path);
    json["soulPath"] = json_or_null(agent.soul_path);
    json["workingDirectory"] = json_or_null(agent.working_directory);
    json["messageCommand"] = json_or_null(agent.message_command);
    json["status"] = agent.status;
    return json;
}

OrderedJson to_ordered_json(const DiscoveredAgentSystem& system) {
    OrderedJson json = OrderedJson::object();
    json["id"] = system.id;
    json["runtime"] = system.runtime;
    json["name"] = system.name;
    json["rootPath"] = json_or_null(system.root_path);
    json["status"] = system.status;
    json["confidence"] = system.confidence;
    json["evidence"] = text_list(system.evidence);
    // The agents found in this system are nested here in the form above, so one system object
    // carries its whole list.
    json["agents"] = to_ordered_json(system.agents);
    return json;
}

OrderedJson to_ordered_json(const LanScanCandidate& candidate) {
    OrderedJson json = OrderedJson::object();
    json["address"] = candidate.address;
    json["hostname"] = json_or_null(candidate.hostname);
    json["hostnameSource"] = json_or_null(candidate.hostname_source);
    OrderedJson ports = OrderedJson::array();
    // text_list takes strings only, so the ports are added one by one and keep their own JSON
    // type. With no open ports the array is still written, as [].
    for (auto port : candidate.open_ports) ports.push_back(port);
    json["openPorts"] = std::move(ports);
    json["evidence"] = text_list(candidate.evidence);
    return json;
}

// Three ids and nothing else: the binding itself, then the conversation and the session it names.
OrderedJson to_ordered_json(const PellionConversationBinding& binding) {
    OrderedJson json = OrderedJson::object();
    json["bindingId"] = binding.binding_id;
    json["conversationId"] = binding.conversation_id;
    json["sessionId"] = binding.session_id;
    return json;
}

// paired, attempted and peerAcknowledged are separate values, so a reader can tell how far the
// sync got without parsing message.
OrderedJson to_ordered_json(const OmbrelSyncNowResult& result) {
    OrderedJson json = OrderedJson::object();
    json["paired"] = result.paired;
    json["attempted"] = result.attempted;
    json["peerAcknowledged"] = result.peer_acknowledged;
    json["message"] = result.message;
    json["completedAt"] = result.completed_at;
    // The nested summary takes its keys from OmbrelSyncReadiness_to_json, so a change to its form
    // is made there.
    json["summary"] = OmbrelSyncReadiness_to_json(result.summary);
    return json;
}

}  // namespace orvel
