import "./quarnSettings.css";
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Bot, Gauge, ShieldCheck, Sparkles } from "lucide-react";
import { humanizeLabel } from "../shell/primitives/labels";
import { PanelHeader } from "../shell/primitives/ViewPrimitives";
import {
  quarnCommands as sharedQuarnCommands,
  type QuarnCommands,
  type QuarnModel,
  type QuarnRuntimeSettings,
  type QuarnRuntimeSnapshot,
} from "../shell/commands/quarnCommands";
import { overwatchCommands as sharedOverwatchCommands } from "../shell/commands/overwatchCommands";
import {
  editsStillUnsaved,
  isHighLimit,
  catalogModelFor,
  isProviderReady,
  limitFields,
  minutesFromSeconds,
  modelOptionText,
  modelSourceGroups,
  permissionModeText,
  quarnErrorText,
  secondsFromMinutes,
  settingsWithoutUpdatedAt,
} from "./quarnSettingsRules";
import { QuarnMcpPanel } from "./QuarnMcpPanel";
import { QuarnSkillsPanel } from "./QuarnSkillsPanel";
import { NativeLaneModels } from "./NativeLaneModels";
import type { PanelReport } from "./usePanelAction";
import { quarnReadinessText, type ProviderCoverage } from "../providers/providerCoverage";
import { subscribeExecutionAvailability } from "../pellion/presence/executionAvailability";


export interface QuarnSettingsProps {
  commands?: QuarnCommands;
  laneCommands?: typeof sharedOverwatchCommands;
  // What Quarn and the lanes would run on, from the shared readiness reading; null until read.
  coverage?: ProviderCoverage | null;
  onOpenVault?(): void;
}

interface IdentityDraft {
  displayName: string;
  avatarUri: string;
  voice: string;
  personality: string;
}

const initialIdentity: IdentityDraft = { displayName: "Quarn", avatarUri: "", voice: "", personality: "" };

function storedIdentity(snapshot: QuarnRuntimeSnapshot | null): IdentityDraft {
  if (!snapshot) return initialIdentity;
  return {
    displayName: snapshot.identity?.displayName ?? "Quarn",
    avatarUri: snapshot.identity?.avatarUri ?? "",
    voice: snapshot.identity?.voice ?? "",
    personality: snapshot.identity?.personality ?? "",
  };
}

export function QuarnSettings({ commands = sharedQuarnCommands, laneCommands = sharedOverwatchCommands, coverage = null, onOpenVault }: QuarnSettingsProps) {
  const waiting = quarnReadinessText(coverage);
  const [snapshot, setSnapshot] = useState<QuarnRuntimeSnapshot | null>(null);
  // What the user typed and has not saved, shown over the stored values.
  const [identityEdits, setIdentityEdits] = useState<Partial<IdentityDraft>>({});
  const [models, setModels] = useState<QuarnModel[]>([]);
  const [modelDraft, setModelDraft] = useState("");
  const [customModel, setCustomModel] = useState(false);
  const [modelListError, setModelListError] = useState<string | null>(null);
  const [limitEdits, setLimitEdits] = useState<Partial<QuarnRuntimeSettings>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // A custom model id being typed, or the custom box just ticked, is the user's until applied.
  const modelEdited = useRef(false);
  const commandsRef = useRef(commands);
  commandsRef.current = commands;

  const load = useCallback(async () => {
    const quarn = commandsRef.current;
    const [read, list] = await Promise.allSettled([quarn.readQuarnRuntimeSnapshot(), quarn.listQuarnModels()]);
    let listed: QuarnModel[] = [];
    if (list.status === "fulfilled" && Array.isArray(list.value)) {
      listed = list.value;
      if (listed.length > 0) setModelListError(null);
    } else if (list.status === "rejected") setModelListError(quarnErrorText(list.reason));
    setModels(listed);
    if (read.status === "rejected") {
      setError(quarnErrorText(read.reason));
      return;
    }
    const next = read.value;
    setSnapshot(next);
    setIdentityEdits((edits) => editsStillUnsaved(edits, storedIdentity(next)));
    if (next.settings) setLimitEdits((edits) => editsStillUnsaved(edits, next.settings));
    // The saved id may carry the vendor prefix the route drops ("openai/gpt-4.1-mini" on OpenAI):
    // it is still the catalogue's model, not a custom one.
    const listedModel = catalogModelFor(next.provider?.provider ?? "", next.settings?.model ?? "", listed);
    if (!modelEdited.current) {
      setModelDraft(listedModel?.modelId ?? next.settings?.model ?? "");
      setCustomModel(Boolean(next.settings?.model) && !listedModel);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // Provider readiness moved (a provider saved, verified or disconnected, a Vault key changed).
  useEffect(() => subscribeExecutionAvailability(() => void load()), [load]);

  // One busy key for the screen; a change reloads on success and reports its failure otherwise.
  const run = async (key: string, action: () => Promise<string | null>) => {
    setBusy(key);
    setError(null);
    setNotice(null);
    try {
      const text = await action();
      if (text) setNotice(text);
      await load();
    } catch (rejection) {
      setError(quarnErrorText(rejection));
    } finally {
      setBusy(null);
    }
  };

  const report: PanelReport = { busy: busy !== null, setError, setNotice, reload: load };
  const ready = isProviderReady(snapshot);
  const settings = snapshot?.settings;
  const identity: IdentityDraft = { ...storedIdentity(snapshot), ...identityEdits };
  const limits: QuarnRuntimeSettings | null = settings ? { ...settings, ...limitEdits } : null;
  const editIdentity = (changes: Partial<IdentityDraft>) => setIdentityEdits((edits) => ({ ...edits, ...changes }));
  const editLimits = (changes: Partial<QuarnRuntimeSettings>) => setLimitEdits((edits) => ({ ...edits, ...changes }));

  const saveIdentity = (event: FormEvent) => {
    event.preventDefault();
    void run("identity", async () => {
      await commandsRef.current.updateQuarnIdentity({
        displayName: identity.displayName,
        avatarUri: identity.avatarUri.trim() || null,
        voice: identity.voice.trim() || null,
        personality: identity.personality,
      });
      return "Quarn's profile was saved.";
    });
  };

  const applyModel = (modelId: string, custom: boolean) => {
    const chosen = modelId.trim();
    if (!chosen || !settings) return;
    void run("model", async () => {
      await commandsRef.current.updateQuarnRuntimeSettings({ ...settingsWithoutUpdatedAt(settings), model: chosen, allowCustomModel: custom });
      modelEdited.current = false;
      return custom ? `Custom model ${chosen} is active.` : `${chosen} is now Quarn's active model.`;
    });
  };

  const saveLimits = (event: FormEvent) => {
    event.preventDefault();
    if (!limits) return;
    void run("runtime-settings", async () => {
      // The run time-out is edited in whole minutes, so it is stored as the minutes shown.
      const runTimeoutSeconds = secondsFromMinutes(minutesFromSeconds(limits.runTimeoutSeconds));
      const saved = await commandsRef.current.updateQuarnRuntimeSettings({ ...settingsWithoutUpdatedAt(limits), runTimeoutSeconds, allowCustomModel: customModel });
      if (saved) {
        setSnapshot((current) => (current ? { ...current, settings: saved } : current));
        setLimitEdits((edits) => editsStillUnsaved(edits, saved));
      }
      return "Quarn runtime limits were saved for future runs.";
    });
  };

  const setPermission = (permission: { toolId: string; enabled: boolean; approvalMode: string }) =>
    void run(`permission-${permission.toolId}`, async () => {
      await commandsRef.current.setQuarnToolPermission(permission);
      return "Tool permission saved.";
    });

  const groups = modelSourceGroups.map((group) => ({ ...group, models: models.filter((model) => model.source === group.source) })).filter((group) => group.models.length > 0);

  return (
    <section className="quarn-settings" id="quarn-settings" aria-label="Quarn configuration">
      <header className="quarn-settings-header">
        <div>
          <p className="eyebrow">Identity, model, execution, and authority</p>
          <h2>Quarn configuration</h2>
          <p className="muted">
            Configure how Quarn presents himself, reasons, runs tools, and connects to skills and MCP servers. Conversations remain in the Quarn tab.
          </p>
        </div>
        <span className={`status-badge ${ready ? "good" : "warn"}`}>{ready ? "Provider ready" : "Provider setup needed"}</span>
      </header>
      {error ? (
        <p className="form-error quarn-error" role="alert">
          {error}{" "}
          <button type="button" className="strip-dismiss" onClick={() => setError(null)}>
            Dismiss
          </button>
        </p>
      ) : null}
      {notice ? (
        <p className="form-notice quarn-notice" role="status">
          {notice}{" "}
          <button type="button" className="strip-dismiss" onClick={() => setNotice(null)}>
            Dismiss
          </button>
        </p>
      ) : null}
      {!snapshot || !limits ? (
        <p className="muted quarn-loading">Loading Quarn's settings…</p>
      ) : (
        <div className="quarn-settings-grid">
          <form className="panel" onSubmit={saveIdentity} aria-label="Quarn identity">
            <PanelHeader title="Quarn identity" icon={Bot} />
            <p className="muted">Saved on this desktop</p>
            <label className="field-label">
              Name
              <input value={identity.displayName} onChange={(event) => editIdentity({ displayName: event.target.value })} />
            </label>
            <label className="field-label">
              Avatar image
              <input placeholder="Image address or local asset URI" value={identity.avatarUri} onChange={(event) => editIdentity({ avatarUri: event.target.value })} />
            </label>
            <label className="field-label">
              Personality
              <textarea rows={4} value={identity.personality} onChange={(event) => editIdentity({ personality: event.target.value })} />
            </label>
            <label className="field-label">
              Voice identity
              <input placeholder="Not configured" value={identity.voice} onChange={(event) => editIdentity({ voice: event.target.value })} />
            </label>
            <button type="submit" className="primary-button" disabled={busy !== null}>
              {busy === "identity" ? "Saving…" : "Save"}
            </button>
          </form>

          <section className="panel" aria-label="Response model">
            <PanelHeader title="Response model" icon={Sparkles} />
            <p className="muted">{settings?.model || "No model selected"}</p>
            {ready && models.length > 0 ? (
              <>
                <label className="field-label">
                  <span>
                    Available for {snapshot.provider.provider} · {snapshot.provider.method === "oauth" ? "OAuth" : "API key"}
                  </span>
                  <select
                    value={customModel ? "" : modelDraft}
                    disabled={busy !== null}
                    onChange={(event) => {
                      setCustomModel(false);
                      setModelDraft(event.target.value);
                      applyModel(event.target.value, false);
                    }}
                  >
                    {customModel ? <option value="">Custom model active</option> : null}
                    {groups.map((group) => (
                      <optgroup key={group.source} label={group.label}>
                        {group.models.map((model) => (
                          <option key={`${group.source}:${model.modelId}`} value={model.modelId}>
                            {modelOptionText(model)}
                          </option>
                        ))}
                      </optgroup>
                    ))}
                  </select>
                </label>
                <label className="check-field">
                  <input
                    type="checkbox"
                    checked={customModel}
                    onChange={(event) => {
                      modelEdited.current = true;
                      setCustomModel(event.target.checked);
                    }}
                  />{" "}
                  Advanced: custom model ID
                </label>
                {customModel ? (
                  <div className="inline-form">
                    <label className="field-label">
                      Exact provider model ID
                      <input
                        value={modelDraft}
                        onChange={(event) => {
                          modelEdited.current = true;
                          setModelDraft(event.target.value);
                        }}
                      />
                    </label>
                    <button type="button" className="ghost-button" disabled={!modelDraft.trim() || busy !== null} onClick={() => applyModel(modelDraft, true)}>
                      Use custom ID
                    </button>
                  </div>
                ) : null}
                <p className="muted">Custom IDs bypass catalog validation for newly released models. Quarn still uses the active provider and authentication route.</p>
              </>
            ) : (
              <div className="ui-empty-state">
                {waiting ? (
                  <>
                    <strong>{waiting.title}</strong>
                    <p className="quarn-readiness">{waiting.body}</p>
                  </>
                ) : (
                  <>
                    <strong>Verify your provider to load available models</strong>
                    <p>The picker appears after ORVEL confirms a provider and retains its model catalog.</p>
                  </>
                )}
                {modelListError ? <p className="form-error">{modelListError}</p> : null}
                {waiting?.toVault && onOpenVault ? (
                  <button type="button" className="ghost-button" onClick={onOpenVault}>
                    Open Vault
                  </button>
                ) : (
                  <button type="button" className="ghost-button" onClick={() => document.getElementById("orvel-core-provider-setup")?.scrollIntoView({ behavior: "smooth" })}>
                    Go to provider setup
                  </button>
                )}
              </div>
            )}
          </section>

          <form className="panel quarn-limits" onSubmit={saveLimits} aria-label="Long-turn runtime">
            <PanelHeader title="Long-turn runtime" icon={Gauge} />
            <p className="muted">Hermes-class execution limits</p>
            <p className="muted">
              One iteration is one model request plus its entire tool batch. Quarn defaults to 200 iterations and can be raised to 1,000. There is no total tool-call ceiling.
            </p>
            {isHighLimit(limits) ? (
              <p className="form-warning" role="note">
                High limits can create long, expensive runs. Watch live token usage and use Stop when the work is no longer progressing.
              </p>
            ) : null}
            <div className="limit-grid">
              {limitFields.map((field) => (
                <label key={field.setting} className="field-label">
                  {field.label}
                  <input
                    type="number"
                    name={field.setting}
                    min={field.min}
                    max={field.max}
                    step={1}
                    required
                    value={field.minutes ? minutesFromSeconds(limits[field.setting]) : limits[field.setting]}
                    onChange={(event) => {
                      const value = Number(event.target.value);
                      editLimits({ [field.setting]: field.minutes ? secondsFromMinutes(value) : value });
                    }}
                  />
                  <span className="field-help">{field.help}</span>
                </label>
              ))}
              <label className="field-label">
                Mutating-tool posture
                <select value={limits.mutatingApprovalMode} onChange={(event) => editLimits({ mutatingApprovalMode: event.target.value })}>
                  <option value="ask">Ask for each exact effect</option>
                  <option value="deny">Deny mutating tools</option>
                </select>
                <span className="field-help">Shell stays disabled by default and always needs exact approval when enabled.</span>
              </label>
            </div>
            <button type="submit" className="primary-button" disabled={busy !== null}>
              {busy === "runtime-settings" ? "Saving…" : "Save limits"}
            </button>
          </form>

          <QuarnMcpPanel servers={snapshot.mcpServers ?? []} commands={commands} report={report} />
          <QuarnSkillsPanel skills={snapshot.skills ?? []} registry={snapshot.toolRegistry ?? []} commands={commands} report={report} />

          <section className="panel" aria-label="Tool permissions">
            <PanelHeader title="Tool permissions" icon={ShieldCheck} />
            <p className="muted">Explicit authority</p>
            <ul className="permission-rows">
              {(snapshot.toolPermissions ?? []).map((permission) => {
                const entry = snapshot.toolRegistry?.find((tool) => tool.toolId === permission.toolId);
                const requiresApproval = Boolean(entry?.requiresApproval);
                return (
                  <li key={permission.toolId} className="permission-row" data-tool-id={permission.toolId}>
                    <div>
                      <strong>{humanizeLabel(permission.toolId)}</strong>
                      <p className="muted">{entry?.description || "Registered Quarn capability"}</p>
                      <p className="muted">
                        {permission.enabled ? "Available" : "Turned off"} · {permissionModeText(permission.approvalMode, requiresApproval)}
                      </p>
                      <details>
                        <summary>Tool ID</summary>
                        <code>{permission.toolId}</code>
                      </details>
                    </div>
                    <label className="check-field">
                      <input type="checkbox" checked={permission.enabled} disabled={busy !== null} onChange={(event) => setPermission({ ...permission, enabled: event.target.checked })} /> Enabled
                    </label>
                    <select
                      aria-label={`Approval mode for ${permission.toolId}`}
                      value={permission.approvalMode}
                      disabled={busy !== null}
                      onChange={(event) => setPermission({ ...permission, approvalMode: event.target.value })}
                    >
                      <option value="allow" disabled={requiresApproval}>
                        {requiresApproval ? "Approval always required" : "Allow without asking"}
                      </option>
                      <option value="ask">Ask every time</option>
                      <option value="deny">Never allow</option>
                    </select>
                  </li>
                );
              })}
            </ul>
          </section>
        </div>
      )}
      <NativeLaneModels commands={laneCommands} coverage={coverage} onOpenVault={onOpenVault} />
    </section>
  );
}
