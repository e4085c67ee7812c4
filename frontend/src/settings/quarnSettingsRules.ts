import { errorText } from "../shell/bridge/commandBridge";
import { frontendSettings } from "../shell/frontendSettings";
import { isXaiProviderName } from "../providers/providerCatalogue";
import type { QuarnMcpServer, QuarnMcpServerInput, QuarnModel, QuarnRuntimeSettings, QuarnRuntimeSnapshot } from "../shell/commands/quarnCommands";

// The rules of the Quarn settings screen that do not depend on React.

export function quarnErrorText(rejection: unknown): string {
  const text = errorText(rejection);
  return text.includes("Unsupported mock command") ? "Open the installed ORVEL OS app to load Quarn's conversations and settings." : text;
}

export function laneErrorText(rejection: unknown): string {
  const text = errorText(rejection);
  return text.includes("Unsupported mock command") ? "Open the installed ORVEL OS app to choose ORVEL Node and Overwatch models." : text;
}

export function isProviderReady(snapshot: Pick<QuarnRuntimeSnapshot, "identity" | "provider"> | null): boolean {
  if (!snapshot) return false;
  const provider = snapshot.provider;
  return snapshot.identity?.id === "quarn" && Boolean(provider?.configured) && Boolean(provider?.assistantAvailable) && ["verified", "oauth_connected", "legacy_verified"].includes(provider?.status ?? "");
}

// The leading vendor prefix each route drops from a model id before sending it.
function routeModelPrefixes(providerName: string): readonly string[] {
  const name = providerName.trim().toLowerCase();
  if (name.includes("openrouter")) return [];
  if (name.includes("openai") || name.includes("codex")) return ["openai/"];
  if (isXaiProviderName(name)) return ["x-ai/", "xai/"];
  if (name.includes("anthropic") || name.includes("claude")) return ["anthropic/"];
  if (name.includes("gemini") || name.includes("google")) return ["google/", "models/"];
  return [];
}

export function routeModelId(providerName: string, modelId: string): string {
  const trimmed = modelId.trim();
  const prefix = routeModelPrefixes(providerName).find((candidate) => trimmed.startsWith(candidate));
  return prefix ? trimmed.slice(prefix.length) : trimmed;
}

// The listed model a saved id names, in either form; none for a custom id.
export function catalogModelFor<T extends Pick<QuarnModel, "modelId">>(providerName: string, savedModel: string, models: readonly T[]): T | undefined {
  if (!savedModel.trim()) return undefined;
  const exact = models.find((model) => model.modelId === savedModel);
  if (exact) return exact;
  const wanted = routeModelId(providerName, savedModel);
  return models.find((model) => routeModelId(providerName, model.modelId) === wanted);
}

export const minutesFromSeconds = (seconds: number) => Math.round(seconds / 60);
export const secondsFromMinutes = (minutes: number) => minutes * 60;

export function isHighLimit(settings: Pick<QuarnRuntimeSettings, "iterationLimit" | "runTimeoutSeconds" | "toolConcurrency">): boolean {
  return settings.iterationLimit > 500 || settings.runTimeoutSeconds > 7200 || settings.toolConcurrency > 8;
}

export interface LimitField {
  label: string;
  setting: "iterationLimit" | "runTimeoutSeconds" | "toolConcurrency" | "toolBatchLimit" | "providerTimeoutSeconds" | "toolTimeoutSeconds" | "contextRecentIterations";
  min: number;
  max: number;
  help: string;
  minutes?: boolean;
}

export const limitFields: readonly LimitField[] = [
  { label: "Iteration limit", setting: "iterationLimit", min: 1, max: 1000, help: "Default 200 · maximum 1,000 model round-trips." },
  { label: "Run timeout (minutes)", setting: "runTimeoutSeconds", min: 1, max: 1440, help: "Default 120 minutes for the entire run.", minutes: true },
  { label: "Safe-read concurrency", setting: "toolConcurrency", min: 1, max: 32, help: "Default 8. Mutating and dependent calls stay serial." },
  { label: "Per-iteration batch guard", setting: "toolBatchLimit", min: 1, max: 256, help: "Default 64. Extra calls are explicitly truncated." },
  { label: "Provider timeout (seconds)", setting: "providerTimeoutSeconds", min: 1, max: 1800, help: "Default 300 seconds per model request." },
  { label: "Tool timeout (seconds)", setting: "toolTimeoutSeconds", min: 1, max: 3600, help: "Default 120 seconds; tighter tool caps still apply." },
  { label: "Recent context iterations", setting: "contextRecentIterations", min: 1, max: 100, help: "Default 24 before older results are compacted." },
];

// A form's unsaved edits over what is stored: a reload keeps every edit that still differs from
// the stored value, so a read landing while the user types never puts the old value back, and a
// save that took drops them all.
export function editsStillUnsaved<T extends object>(edits: Partial<T>, stored: T): Partial<T> {
  const kept: Partial<T> = {};
  for (const key of Object.keys(edits) as (keyof T)[]) {
    if (edits[key] !== stored[key]) kept[key] = edits[key];
  }
  return kept;
}

export function settingsWithoutUpdatedAt<T extends { updatedAt?: unknown }>(settings: T): Omit<T, "updatedAt"> {
  const { updatedAt: _updatedAt, ...rest } = settings;
  return rest;
}

export const modelSourceGroups: readonly { source: QuarnModel["source"]; label: string }[] = [
  { source: "static", label: "Built-in catalog" },
  { source: "network", label: "Discovered now" },
  { source: "cache", label: "Saved provider discovery" },
];

export function modelOptionText(model: Pick<QuarnModel, "label" | "modelId" | "isDefault">): string {
  return `${model.label} — ${model.modelId}${model.isDefault ? " · Default" : ""}`;
}

export const envFormatError = "MCP env entries must use KEY=value, one per line.";

// KEY=value lines; the value is everything after the first "=", as typed.
export function parseEnvLines(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const line of text.split(/\r?\n/)) {
    if (!line.trim()) continue;
    const separator = line.indexOf("=");
    if (separator < 1) throw new Error(envFormatError);
    const key = line.slice(0, separator).trim();
    if (!key) throw new Error(envFormatError);
    env[key] = line.slice(separator + 1);
  }
  return env;
}

export interface McpForm {
  serverId?: string;
  name: string;
  transport: "stdio" | "http";
  command: string;
  args: string;
  env: string;
  preserveEnvKeys: string[];
  url: string;
  enabled: boolean;
}

export const emptyMcpForm: McpForm = { name: "", transport: "stdio", command: "", args: "", env: "", preserveEnvKeys: [], url: "", enabled: true };

export function mcpFormFromServer(server: QuarnMcpServer): McpForm {
  return {
    serverId: server.serverId,
    name: server.name,
    transport: server.transport,
    command: server.command ?? "",
    args: (server.args ?? []).join("\n"),
    env: "",
    preserveEnvKeys: [...(server.envKeys ?? [])],
    url: server.url ?? "",
    enabled: server.enabled,
  };
}

export function buildMcpInput(form: McpForm): QuarnMcpServerInput {
  const stdio = form.transport === "stdio";
  const env = stdio ? parseEnvLines(form.env) : {};
  return {
    ...(form.serverId ? { serverId: form.serverId } : {}),
    name: form.name.trim(),
    transport: form.transport,
    command: stdio ? form.command.trim() : "",
    args: stdio ? form.args.split(/\r?\n/).map((line) => line.trim()).filter(Boolean) : [],
    env,
    preserveEnvKeys: stdio ? form.preserveEnvKeys : [],
    url: stdio ? "" : form.url.trim(),
    enabled: form.enabled,
  };
}

// Enable and disable keep the stored variables: no env, the names preserved.
export function toggledMcpInput(server: QuarnMcpServer): QuarnMcpServerInput {
  const stdio = server.transport === "stdio";
  return {
    serverId: server.serverId,
    name: server.name,
    transport: server.transport,
    command: stdio ? server.command ?? "" : "",
    args: stdio ? server.args ?? [] : [],
    preserveEnvKeys: stdio ? server.envKeys ?? [] : [],
    url: stdio ? "" : server.url ?? "",
    enabled: !server.enabled,
  };
}

export function mcpStateText(server: QuarnMcpServer): string {
  if (server.status === "ready") return `${server.tools?.length ?? 0} tools ready`;
  if (server.status === "connecting") return "Connecting…";
  if (server.status === "error") return "Connection failed";
  if (server.status === "disabled" || !server.enabled) return "Disabled";
  return "Configured — connect to discover tools";
}

export function importedSkillsText(count: number): string {
  return `${count} Quarn skill${count === 1 ? "" : "s"} imported.`;
}

export function permissionModeText(mode: string, requiresApproval: boolean): string {
  if (requiresApproval) return "Exact approval always required";
  if (mode === "allow") return "Runs without asking";
  if (mode === "ask") return "Ask every time";
  return "Never allow";
}

export const laneProviders: readonly { id: string; label: string }[] = [
  { id: "inherit", label: "Follow ORVEL Core" },
  { id: "grok", label: "Grok / xAI" },
  { id: "openai", label: "OpenAI" },
  { id: "openrouter", label: "OpenRouter" },
];

export function laneName(lane: string): string {
  return lane === "node" ? "ORVEL Node" : "Overwatch";
}

export function laneProviderLabel(providerId: string): string {
  return laneProviders.find((provider) => provider.id === providerId)?.label ?? providerId;
}

export function isGrokProvider(providerId: string, xaiDomain = frontendSettings.xaiWebDomain): boolean {
  const id = providerId.trim().toLowerCase();
  return id === "grok" || id.includes("xai") || id.includes(xaiDomain);
}
