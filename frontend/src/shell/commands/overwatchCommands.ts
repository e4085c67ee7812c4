import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { QuarnModel } from "./quarnCommands";

export type NativeLane = "node" | "overwatch";
export type NativeLaneProviderId = "inherit" | "grok" | "openai" | "openrouter";

export interface NativeLaneView {
  lane: NativeLane;
  settings: { providerId: string; modelId: string };
  models: QuarnModel[];
  provider: { provider?: string; model?: string };
  executionReady: boolean;
  readinessMessage?: string;
  inheritQuarn?: boolean;
  grokConnected?: boolean;
}

export interface NativeLanesSnapshot {
  node: NativeLaneView;
  overwatch: NativeLaneView;
}

export interface NativeLaneSettingsInput {
  lane: NativeLane;
  providerId: NativeLaneProviderId;
  // Empty when inheriting.
  modelId: string;
}

export function createOverwatchCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readNativeLanesSnapshot: () => invoke<NativeLanesSnapshot>("read_native_lanes_snapshot"),
    updateNativeLaneSettings: (input: NativeLaneSettingsInput) => invoke<NativeLaneView>("update_native_lane_settings", { input }),
  };
}

export const overwatchCommands = createOverwatchCommands();
