import { useEffect, useRef, useState } from "react";
import { subscribeExecutionAvailability } from "../pellion/presence/executionAvailability";
import type { NativeLane, NativeLaneProviderId, NativeLaneView, NativeLanesSnapshot, overwatchCommands } from "../shell/commands/overwatchCommands";
import { laneReadinessText, type ProviderCoverage } from "../providers/providerCoverage";
import { isGrokProvider, laneErrorText, laneName, laneProviderLabel, laneProviders, modelOptionText } from "./quarnSettingsRules";

export interface NativeLaneModelsProps {
  commands: typeof overwatchCommands;
  // The shared readiness reading: a Vault key that holds a lane is named on its card.
  coverage?: ProviderCoverage | null;
  onOpenVault?(): void;
}

export function NativeLaneModels({ commands, coverage = null, onOpenVault }: NativeLaneModelsProps) {
  const [snapshot, setSnapshot] = useState<NativeLanesSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [saving, setSaving] = useState<NativeLane | null>(null);

  // Read on opening and again whenever provider readiness moved; an answer overtaken by a later read is dropped.
  const latest = useRef(0);
  useEffect(() => {
    let live = true;
    const load = () => {
      const run = ++latest.current;
      commands
        .readNativeLanesSnapshot()
        .then((next) => live && run === latest.current && setSnapshot(next))
        .catch((rejection) => live && run === latest.current && setError(laneErrorText(rejection)));
    };
    load();
    const unsubscribe = subscribeExecutionAvailability(load);
    return () => {
      live = false;
      unsubscribe();
    };
  }, [commands]);

  const save = async (lane: NativeLane, providerId: NativeLaneProviderId, modelId: string) => {
    setSaving(lane);
    setError(null);
    try {
      const view = await commands.updateNativeLaneSettings({ lane, providerId, modelId });
      setSnapshot((current) => (current ? { ...current, [lane]: view } : current));
      setNotice(`${laneName(lane)} is now ${laneProviderLabel(providerId)}${modelId ? ` · ${modelId}` : ""}.`);
    } catch (rejection) {
      setError(laneErrorText(rejection));
    } finally {
      setSaving(null);
    }
  };

  return (
    <section className="panel native-lane-models" id="native-lane-models" aria-label="Native lane models">
      {snapshot ? (
        <div className="lane-cards">
          {(["node", "overwatch"] as const).map((lane) => (
            <LaneCard key={lane} view={snapshot[lane]} lane={lane} saving={saving === lane} onSave={save} coverage={coverage} onOpenVault={onOpenVault} />
          ))}
        </div>
      ) : (
        <>
          <h3>ORVEL Node and Overwatch</h3>
          <p className="muted">Loading model lanes</p>
        </>
      )}
      {notice ? <p className="form-notice">{notice}</p> : null}
      {error ? <p className="form-error">{error}</p> : null}
    </section>
  );
}

interface LaneCardProps {
  view: NativeLaneView;
  lane: NativeLane;
  saving: boolean;
  onSave(lane: NativeLane, providerId: NativeLaneProviderId, modelId: string): void;
  coverage: ProviderCoverage | null;
  onOpenVault?(): void;
}

function LaneCard({ view, lane, saving, onSave, coverage, onOpenVault }: LaneCardProps) {
  const readiness = laneReadinessText(coverage, lane, view);
  const held = Boolean(coverage?.hold) && readiness !== (view.readinessMessage ?? "");
  const [providerId, setProviderId] = useState(view.settings.providerId || "inherit");
  useEffect(() => setProviderId(view.settings.providerId || "inherit"), [view.settings.providerId, view.settings.modelId]);
  const following = view.settings.providerId === "inherit";
  const grok = isGrokProvider(providerId);
  const groups = [...new Set(view.models.map((model) => model.source))];
  return (
    <article className="lane-card" data-lane={lane}>
      <h3>{laneName(lane)}</h3>
      <p className="muted">
        {laneProviderLabel(view.settings.providerId)}
        {view.settings.modelId ? ` · ${view.settings.modelId}` : following ? " · ORVEL Core model" : ""}
      </p>
      <p>
        Resolved now: {view.provider.provider || "Not connected"} · {view.provider.model || "No model"} <span className={`status-badge ${view.executionReady ? "good" : "warn"}`}>{view.executionReady ? "Ready" : "Needs setup"}</span>
      </p>
      {readiness ? <p className="muted lane-readiness">{readiness}</p> : null}
      {held && onOpenVault ? (
        <button type="button" className="ghost-button" onClick={onOpenVault}>
          Open Vault
        </button>
      ) : null}
      <label className="field-label">
        Provider
        <select
          value={providerId}
          disabled={saving}
          onChange={(event) => {
            setProviderId(event.target.value);
            if (event.target.value === "inherit") onSave(lane, "inherit", "");
          }}
        >
          {laneProviders.map((provider) => (
            <option key={provider.id} value={provider.id}>
              {provider.label}
              {provider.id === "grok" && !view.grokConnected ? " — connect in Vault or provider setup" : ""}
            </option>
          ))}
        </select>
      </label>
      {providerId !== "inherit" ? (
        <label className="field-label">
          Model
          <select value={providerId === view.settings.providerId ? view.settings.modelId : ""} disabled={saving} onChange={(event) => event.target.value && onSave(lane, providerId as NativeLaneProviderId, event.target.value)}>
            <option value="">{view.models.length ? "Choose a model" : "Catalog unavailable until the provider is verified"}</option>
            {groups.map((source) => (
              <optgroup key={source} label={source}>
                {view.models
                  .filter((model) => model.source === source)
                  .map((model) => (
                    <option key={model.modelId} value={model.modelId}>
                      {modelOptionText(model)}
                    </option>
                  ))}
              </optgroup>
            ))}
          </select>
        </label>
      ) : null}
      <p className="field-help">
        {grok
          ? view.grokConnected
            ? "This lane uses vaulted xAI OAuth or an xAI API key. Secrets stay in the OS credential store."
            : "Pinning Grok / xAI requires a verified local Vault entry or the Grok OAuth/API setup above."
          : "Follow ORVEL Core uses the app-level provider. Pin Grok / xAI when Node or Overwatch should stay on Grok while ORVEL Core uses another vendor."}
      </p>
    </article>
  );
}
