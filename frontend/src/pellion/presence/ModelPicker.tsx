import type { PellionUsageEntry } from "../../shell/commands/pellionCommands";
import type { PickerRuntimeId } from "./runtimeCatalogue";

// `id` is a catalogue id or "provider:" and a provider model id.
export interface PickerEntry {
  id: string;
  label: string;
  runtime: PickerRuntimeId;
  role: string;
}

export interface ModelPickerProps {
  models: PickerEntry[];
  activeModelId?: string;
  pendingModelId?: string;
  // null while usage is being checked.
  usage: PellionUsageEntry[] | null;
  onSelectModel(id: string): void;
}

// Placeholder until the picker lands.
export function ModelPicker(_props: ModelPickerProps) {
  return null;
}
