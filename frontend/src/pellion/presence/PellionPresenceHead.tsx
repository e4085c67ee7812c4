import { useCallback, useEffect, useRef, useState } from "react";
import { pellionCommands } from "../../shell/commands/pellionCommands";
import type { PellionNativeRuntimeOption, PellionUsageEntry } from "../../shell/commands/pellionCommands";
import { quarnCommands } from "../../shell/commands/quarnCommands";
import { useFloatingCornerClearance } from "../../shell/frame/floatingCorner";
import { pellionPresence, type PresencePhase, type PresenceState } from "../presenceStore";
import { subscribeExecutionAvailability } from "./executionAvailability";
import { ModelPicker, type PickerEntry } from "./ModelPicker";
import { failedForQuarnStore, quarnStoreRepairText } from "./quarnStoreRefusal";
import { PellionAnimatedReactor } from "./PellionReactor";
import { executionReachText, executionSummary } from "../../skills/executionReach";
import { buildPickerList, providerLabel, resolveSelection, seatedModelId, selectionFromEntry, selectionKey } from "./pickerList";
import { readStoredSelection, writeStoredSelection } from "./storedSelection";
import "./presence.css";

export interface PellionPresenceHeadProps {
  onActivate(): void;
  avoidBottomControls?: boolean;
  accountBinding: string | null;
  providerReady: boolean;
}

export const availabilityFailureText = "Pellion could not refresh model availability. Open Settings and verify the provider, then try again.";

// A store that needs repair is said as such: the provider is not at fault.
export async function availabilityMessageFor(rejection: unknown): Promise<string> {
  return (await failedForQuarnStore(rejection)) ? quarnStoreRepairText : availabilityFailureText;
}

const statusWords: Record<PresencePhase, string> = {
  ready: "Ready",
  thinking: "Thinking",
  working: "Working",
  waiting: "Waiting",
  blocked: "Blocked",
  failed: "Failed",
};

const busyPhases: ReadonlySet<PresencePhase> = new Set(["thinking", "working"]);

export function PellionPresenceHead({ onActivate, avoidBottomControls = false, accountBinding, providerReady }: PellionPresenceHeadProps) {
  const [presence, setPresence] = useState<PresenceState>(() => pellionPresence.current());
  const [entries, setEntries] = useState<PickerEntry[]>([]);
  const [options, setOptions] = useState<PellionNativeRuntimeOption[]>([]);
  // null while checking; never null again once a reading arrived.
  const [usage, setUsage] = useState<PellionUsageEntry[] | null>(null);
  const [availabilityMessage, setAvailabilityMessage] = useState<string | null>(null);
  const mounted = useRef(true);
  const corner = useRef<HTMLElement>(null);
  useFloatingCornerClearance(corner);
  const latestRefresh = useRef(0);

  useEffect(() => pellionPresence.subscribe(setPresence), []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    const run = ++latestRefresh.current;
    // Answers of an earlier refresh, or arriving after unmount, are dropped.
    const current = () => mounted.current && run === latestRefresh.current;
    try {
      const [models, runtimeOptions] = await Promise.all([quarnCommands.listQuarnModels(), pellionCommands.nativeRuntimeOptions()]);
      if (!current()) return;
      const readyModels = (Array.isArray(models) ? models : []).filter((model) => model?.executionReady);
      const offered = Array.isArray(runtimeOptions) ? runtimeOptions : [];
      const list = buildPickerList(offered, readyModels);
      setOptions(offered);
      setEntries(list);
      setAvailabilityMessage(null);
      pellionPresence.setRuntimeSelection(resolveSelection(readStoredSelection(accountBinding), list, providerLabel(offered), seatedModelId(offered)));
    } catch (rejection) {
      const words = await availabilityMessageFor(rejection);
      if (!current()) return;
      setOptions([]);
      setEntries([]);
      setUsage([]);
      setAvailabilityMessage(words);
    }
    let reading: PellionUsageEntry[];
    try {
      const answer = await pellionCommands.usage();
      reading = Array.isArray(answer) ? answer : [];
    } catch {
      reading = [];
    }
    if (current()) setUsage(reading);
  }, [accountBinding]);

  useEffect(() => {
    void refresh();
  }, [refresh, providerReady]);

  useEffect(() => subscribeExecutionAvailability(() => void refresh()), [refresh]);

  const chooseModel = (id: string) => {
    const entry = entries.find((candidate) => candidate.id === id);
    if (!entry) return;
    const selection = selectionFromEntry(entry, providerLabel(options));
    pellionPresence.setRuntimeSelection(selection);
    writeStoredSelection(accountBinding, selection);
  };

  const phase = presence.phase;
  return (
    <section
      ref={corner}
      className={`pellion-fab-cluster pellion-presence-head${avoidBottomControls ? " avoid-bottom-controls" : ""}`}
      aria-label="Pellion presence"
      data-state={phase === "ready" ? "listening" : phase}
    >
      {availabilityMessage ? (
        <p className="pellion-presence-availability" role="status">
          {availabilityMessage}
        </p>
      ) : null}
      <div className="pellion-presence-controls">
        <span className={`pellion-presence-status ${phase}`} title={presence.detail}>
          {statusWords[phase]}
        </span>
        <ModelPicker
          models={entries}
          activeModelId={selectionKey(presence.selection)}
          usage={usage}
          onSelectModel={chooseModel}
          reach={executionReachText(executionSummary(presence.selection, []))}
        />
      </div>
      <button type="button" className="pellion-presence-reactor" aria-label="Open Pellion chat" title="Open Pellion chat" onClick={onActivate}>
        <PellionAnimatedReactor busy={busyPhases.has(phase)} />
      </button>
    </section>
  );
}
