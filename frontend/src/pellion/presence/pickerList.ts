import type { PellionNativeRuntimeOption } from "../../shell/commands/pellionCommands";
import type { QuarnModel } from "../../shell/commands/quarnCommands";
import { pellionModelCatalogue } from "../modelCatalogue";
import type { RuntimeSelection } from "../presenceStore";
import type { PickerEntry } from "./ModelPicker";
import { pellionRuntimeLabel, pickerRuntimeIds, type PickerRuntimeId } from "./runtimeCatalogue";

export const providerEntryPrefix = "provider:";
export const defaultProviderLabel = "Connected provider";

type ProviderModel = Pick<QuarnModel, "modelId" | "label" | "executionReady">;

function isPickerRuntime(id: string): id is PickerRuntimeId {
  return (pickerRuntimeIds as readonly string[]).includes(id);
}

// A provider model is filed under the command-line runtime its name suggests.
export function runtimeByName(name: string): PickerRuntimeId {
  const lower = name.toLowerCase();
  if (["claude", "fable", "opus", "sonnet", "haiku"].some((word) => lower.includes(word))) return "claude-code";
  if (lower.includes("grok")) return "grok-cli";
  return "codex";
}

function providerOption(options: readonly PellionNativeRuntimeOption[]): PellionNativeRuntimeOption | undefined {
  return options.find((option) => option.id === "provider");
}

export function providerLabel(options: readonly PellionNativeRuntimeOption[]): string {
  return providerOption(options)?.label || defaultProviderLabel;
}

export function buildPickerList(options: readonly PellionNativeRuntimeOption[], providerModels: readonly ProviderModel[]): PickerEntry[] {
  const ready = new Set(options.filter((option) => option.id !== "provider" && option.ready && isPickerRuntime(option.id)).map((option) => option.id));
  const discovered = new Map<string, Set<string>>();
  for (const option of options) {
    if (isPickerRuntime(option.id) && Array.isArray(option.availableModelIds) && option.availableModelIds.length > 0) {
      discovered.set(option.id, new Set(option.availableModelIds));
    }
  }
  const catalogue: PickerEntry[] = pickerRuntimeIds.flatMap((runtime) =>
    pellionModelCatalogue
      .filter((model) => model.runtime === runtime && ready.has(runtime) && (discovered.get(runtime)?.has(model.id) ?? true))
      .map((model) => ({ id: model.id, label: model.label, runtime: model.runtime, role: model.role })),
  );
  const provider = providerOption(options);
  if (!provider?.ready) return catalogue;
  const listed = new Set(catalogue.map((entry) => entry.id));
  const role = `via ${provider.label || "provider"}`;
  const providerEntries: PickerEntry[] = [];
  // Quarn's models are those of the credential the Vault resolves for Quarn, which need not be
  // Pellion's provider: a list without the model Pellion is seated on belongs to another
  // provider (a Vault key Pellion does not use, or none Quarn can call), so Pellion's own seat is offered.
  const seated = provider.modelId?.trim();
  if (seated && !providerModels.some((model) => model.executionReady && model.modelId === seated)) {
    if (listed.has(seated)) return catalogue;
    const label = provider.modelLabel?.trim() || seated;
    return [...catalogue, { id: providerEntryPrefix + seated, label, runtime: runtimeByName(`${seated} ${label}`), role, providerDefault: true }];
  }
  for (const model of providerModels) {
    if (!model.executionReady || listed.has(model.modelId)) continue;
    listed.add(model.modelId);
    const entry: PickerEntry = { id: providerEntryPrefix + model.modelId, label: model.label, runtime: runtimeByName(`${model.modelId} ${model.label}`), role };
    providerEntries.push(model.modelId === seated ? { ...entry, providerDefault: true } : entry);
  }
  return [...catalogue, ...providerEntries];
}

export function selectionFromEntry(entry: PickerEntry, providerRuntimeLabel: string = defaultProviderLabel): RuntimeSelection {
  if (entry.id.startsWith(providerEntryPrefix)) {
    const selection: RuntimeSelection = { runtimeId: "provider", runtimeLabel: providerRuntimeLabel, modelId: entry.id.slice(providerEntryPrefix.length), modelLabel: entry.label };
    return entry.providerDefault ? { ...selection, providerDefault: true } : selection;
  }
  return { runtimeId: entry.runtime, runtimeLabel: pellionRuntimeLabel(entry.runtime), modelId: entry.id, modelLabel: entry.label };
}

// The picker entry id a selection stands for.
export function selectionKey(selection: RuntimeSelection): string {
  if (selection.runtimeId === "provider") return selection.modelId ? providerEntryPrefix + selection.modelId : "";
  return selection.modelId ?? "";
}

// The model the connected provider's Pellion seat runs on, when the provider option names one.
export function seatedModelId(options: readonly PellionNativeRuntimeOption[]): string | null {
  const provider = providerOption(options);
  return provider?.ready ? provider.modelId?.trim() || null : null;
}

// Without a stored choice Pellion stays on its seat: a list that changed (a Vault key Pellion does
// not use changes Quarn's catalogue) must not move it to whichever model is now first.
export function resolveSelection(
  stored: RuntimeSelection | null,
  entries: readonly PickerEntry[],
  providerRuntimeLabel: string = defaultProviderLabel,
  seated: string | null = null,
): RuntimeSelection {
  let match: PickerEntry | undefined;
  if (stored?.modelId) {
    const key = selectionKey(stored);
    match = entries.find((entry) => entry.id === key) ?? entries.find((entry) => entry.id === stored.modelId && entry.runtime === stored.runtimeId);
  }
  if (!match && seated) match = entries.find((entry) => entry.id === providerEntryPrefix + seated);
  match ??= entries[0];
  if (match) return selectionFromEntry(match, providerRuntimeLabel);
  return { runtimeId: "provider", runtimeLabel: providerRuntimeLabel, modelLabel: "No verified model" };
}
