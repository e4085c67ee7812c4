import { useState, type FormEvent, type ReactNode } from "react";
import { Eye, EyeOff } from "lucide-react";
import { HelpDetails } from "../shell/primitives/ViewPrimitives";
import { humanizeLabel } from "../shell/primitives/labels";
import type { WorkspaceSnapshot } from "../shell/workspace";
import { oauthCatalogueEntry } from "./providerCatalogue";
import {
  canCancelProvider,
  currentBlocker,
  devicePhaseLabel,
  hasPendingAuthorization,
  isTerminalDevicePhase,
  methodLabels,
  methodNote,
  providerDisplayName,
  providerMethods,
  providerNames,
  providerStatusClass,
  type ProviderStatusClass,
} from "./providerRules";
import type { ProviderConnection } from "./useProviderConnection";
import { disconnectedCoverageText, quarnVaultText, verifiedCoverageText, type ProviderCoverage } from "./providerCoverage";

const sharedWindowNote =
  "ORVEL clears cookies for the provider sign-in origin before each attempt, but you may already be signed in to this provider in this shared browser window.";

export interface ProviderPanelProps {
  snapshot: WorkspaceSnapshot;
  connection: ProviderConnection;
  busyAction: string | null;
  // The shell's error text, read for the current blocker.
  error: string | null;
  // What Quarn and the lanes would run on; null until read.
  coverage?: ProviderCoverage | null;
}

function StatusCard({ title, body, alert = false, children }: { title: string; body?: ReactNode; alert?: boolean; children?: ReactNode }) {
  return (
    <div className={`provider-card${alert ? " provider-card-alert" : ""}`} role={alert ? "alert" : undefined}>
      <strong>{title}</strong>
      {body ? <p>{body}</p> : null}
      {children}
    </div>
  );
}

function Note({ title, text }: { title: string; text: string }) {
  return (
    <div className="provider-note">
      <strong>{title}</strong>
      <p>{text}</p>
    </div>
  );
}

function DeviceNote({ providerName }: { providerName: string }) {
  const entry = oauthCatalogueEntry(providerName);
  if (!entry) return null;
  return <Note title={entry.deviceAuthorizationUrl ? "xAI device authorization is published" : "Device authorization is not offered by this provider"} text={entry.note} />;
}

function HiddenField({ label, value, onChange, toggle }: { label: string; value: string; onChange(value: string): void; toggle?: { visible: boolean; onToggle(): void } }) {
  const visible = toggle?.visible ?? false;
  return (
    <label className="field-label">
      {label}
      <span className="password-field">
        <input type={visible ? "text" : "password"} value={value} autoComplete="off" spellCheck={false} onChange={(event) => onChange(event.target.value)} />
        {toggle ? (
          <button type="button" className="icon-toggle" aria-label={visible ? `Hide ${label}` : `Show ${label}`} onClick={toggle.onToggle}>
            {visible ? <EyeOff size={17} aria-hidden="true" /> : <Eye size={17} aria-hidden="true" />}
          </button>
        ) : null}
      </span>
    </label>
  );
}

function InputField({ label, value, onChange, required = false }: { label: string; value: string; onChange(value: string): void; required?: boolean }) {
  return (
    <label className="field-label">
      {label}
      <input type="text" value={value} required={required} autoComplete="off" spellCheck={false} onChange={(event) => onChange(event.target.value)} />
    </label>
  );
}

function submitLabel(statusClass: ProviderStatusClass, oauth: boolean, openedByUser: boolean, busy: boolean): string {
  if (busy) return "Connecting ORVEL Core";
  if (statusClass === "failing") return oauth ? "Reconnect ORVEL Core — start new login" : "Reconnect ORVEL Core";
  if (openedByUser) return oauth ? "Start new ORVEL Core login" : "Replace ORVEL Core credential";
  return oauth ? "Connect ORVEL Core — start new login" : "Connect ORVEL Core";
}

export function ProviderPanel({ snapshot, connection, busyAction, error, coverage = null }: ProviderPanelProps) {
  const [editorOpened, setEditorOpened] = useState(false);
  const [pastedCallback, setPastedCallback] = useState("");
  const provider = snapshot.provider ?? null;
  const { form, device, lastVerification } = connection;
  const statusClass = providerStatusClass(provider, lastVerification);
  const name = providerDisplayName(provider);
  const busy = busyAction !== null;
  const blocker = currentBlocker(provider, error);
  const pendingUrl = hasPendingAuthorization(provider);
  const cancelPossible = canCancelProvider(provider);
  const storedEntry = oauthCatalogueEntry(String(provider?.provider ?? ""));
  const formEntry = oauthCatalogueEntry(form.provider);
  const formOAuth = form.method === "oauth";
  const canVerify = Boolean(provider?.credentialRef) && provider?.status !== "oauth_pending";
  const showEditor = statusClass !== "connecting" && (statusClass === "disconnected" || statusClass === "failing" || editorOpened);
  const note = methodNote(form.provider, form.method);
  const nameOptions = (providerNames as readonly string[]).includes(form.provider) ? providerNames : [...providerNames, form.provider];

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void connection.save();
  };

  const modelLine =
    lastVerification?.ok && typeof lastVerification.modelCount === "number"
      ? `${lastVerification.modelCount} models visible`
      : connection.modelCount !== null
        ? `${connection.modelCount} models visible`
        : "Verified model catalog available";

  return (
    <form className={`provider-surface provider-surface-${statusClass}`} aria-label="ORVEL Core provider" onSubmit={submit}>
      <p className="provider-subtitle">
        {statusClass === "disconnected"
          ? "Choose the provider ORVEL Core will use across Pellion, Quarn, ORVEL Node, and Overwatch."
          : "ORVEL Core is the shared compute route for Pellion, Quarn, ORVEL Node, and Overwatch."}
      </p>

      {statusClass === "disconnected" ? (
        <StatusCard title="No provider connected" body={disconnectedCoverageText(coverage)} />
      ) : null}

      {statusClass === "connecting" ? (
        <div className="provider-connecting">
          <StatusCard title={`Connecting ${name}`} body="Finish the current sign-in before verifying ORVEL Core." />
          <Note title="Shared provider sign-in window" text={sharedWindowNote} />
          {storedEntry ? <DeviceNote providerName={String(provider?.provider ?? "")} /> : null}
          {provider?.oauthRedirectUri ? (
            <div className="provider-note">
              <strong>Callback selected for this login</strong>
              <p>
                <code>{String(provider.oauthRedirectUri)}</code>
              </p>
            </div>
          ) : null}
          {blocker ? (
            <StatusCard title="Current blocker" alert>
              <p className="provider-blocker-title">{blocker.title}</p>
              <p>{blocker.message}</p>
            </StatusCard>
          ) : null}
          <div className="hero-actions">
            {pendingUrl ? (
              <>
                <button type="button" className="primary-button" disabled={busy} onClick={() => void connection.resume()}>
                  Resume provider sign-in
                </button>
                {storedEntry?.deviceAuthorizationUrl && !device ? (
                  <button type="button" className="ghost-button" disabled={busy} onClick={() => void connection.startDevice()}>
                    {busyAction === "start-xai-device" ? "Preparing device sign-in" : "Use device code instead"}
                  </button>
                ) : null}
              </>
            ) : (
              <button type="button" className="primary-button" disabled={busy} onClick={() => void connection.save()}>
                Start a new provider login
              </button>
            )}
          </div>
          {device ? (
            <section className="provider-device-card" aria-live="polite" aria-label="xAI device sign-in">
              <p className="eyebrow">Device-code fallback</p>
              <strong>Connect xAI without a redirect</strong>
              <span className="provider-device-phase">{devicePhaseLabel(device.phase)}</span>
              <code className="provider-device-code">{device.userCode}</code>
              {device.message ? <p>{device.message}</p> : null}
              <div className="hero-actions">
                <button type="button" className="ghost-button" onClick={() => void connection.copyDeviceCode()}>
                  Copy code
                </button>
                <button type="button" className="ghost-button" disabled={device.phase === "authorized"} onClick={() => void connection.openDeviceVerification()}>
                  Open xAI verification
                </button>
                {isTerminalDevicePhase(device.phase) ? (
                  <button type="button" className="ghost-button" onClick={connection.closeDevice}>
                    Close status
                  </button>
                ) : (
                  <button type="button" className="ghost-button" disabled={busy} onClick={() => void connection.cancelDevice()}>
                    {busyAction === "cancel-xai-device" ? "Cancelling" : "Cancel device sign-in"}
                  </button>
                )}
              </div>
            </section>
          ) : null}
          {pendingUrl ? (
            <div className="provider-recovery">
              <InputField label="Paste callback URL (recovery)" value={pastedCallback} onChange={setPastedCallback} />
              <button
                type="button"
                className="ghost-button"
                disabled={busy || !pastedCallback.trim()}
                onClick={() => {
                  void connection.completePastedCallback(pastedCallback).then((completed) => {
                    if (completed) setPastedCallback("");
                  });
                }}
              >
                Complete pasted callback
              </button>
            </div>
          ) : null}
          {cancelPossible ? (
            <button type="button" className="ghost-button danger" disabled={busy} onClick={() => void connection.cancelOrDisconnect()}>
              Cancel provider login
            </button>
          ) : null}
        </div>
      ) : null}

      {statusClass === "connected_unverified" ? (
        <StatusCard title="Verification required" body={`${name} is connected, but model execution has not passed a live check.`}>
          <span className="provider-method">{methodLabels[String(provider?.method ?? "")] ?? humanizeLabel(String(provider?.method ?? ""))}</span>
        </StatusCard>
      ) : null}

      {statusClass === "verified" ? (
        <StatusCard title="Provider verified" body={verifiedCoverageText(name, String(provider?.provider ?? ""), coverage)}>
          {quarnVaultText(coverage) ? <p className="provider-coverage-note">{quarnVaultText(coverage)}</p> : null}
          <span className="provider-models">{modelLine}</span>
        </StatusCard>
      ) : null}

      {statusClass === "failing" ? (
        <StatusCard title="ORVEL Core needs attention" alert>
          <p className="provider-blocker-title">{blocker?.title ?? `${name} verification failed`}</p>
          <p>{blocker?.message ?? (lastVerification?.message || "Reconnect the provider, then run a new live check.")}</p>
          {provider?.method === "oauth" ? <p>Reconnect this subscription OAuth session. ORVEL Core will never switch it to a metered API key automatically.</p> : null}
        </StatusCard>
      ) : null}

      {showEditor ? (
        <div className="provider-editor">
          {statusClass !== "disconnected" ? (
            <>
              <h3>Change provider or account</h3>
              <p>A new connection replaces the current ORVEL Core route only after setup succeeds.</p>
            </>
          ) : null}
          <div className="provider-editor-grid">
            <label className="field-label">
              Provider
              <select aria-label="Provider" value={form.provider} onChange={(event) => connection.chooseProvider(event.target.value)}>
                {nameOptions.map((option) => (
                  <option key={option} value={option}>
                    {option}
                  </option>
                ))}
              </select>
            </label>
            <label className="field-label">
              Method
              <select aria-label="Method" value={form.method} onChange={(event) => connection.chooseMethod(event.target.value)}>
                {providerMethods.map((method) => (
                  <option key={method} value={method}>
                    {methodLabels[method]}
                  </option>
                ))}
              </select>
            </label>
            {form.method === "api_key" ? (
              <HiddenField
                label="API Key"
                value={form.apiKey}
                onChange={(apiKey) => connection.editForm({ apiKey })}
                toggle={{ visible: connection.apiKeyVisible, onToggle: connection.toggleApiKeyVisible }}
              />
            ) : null}
            {formOAuth && !formEntry ? (
              <>
                <InputField label="Authorization URL" value={form.oauthAuthUrl} required onChange={(oauthAuthUrl) => connection.editForm({ oauthAuthUrl })} />
                <InputField label="Token URL" value={form.oauthTokenUrl} required onChange={(oauthTokenUrl) => connection.editForm({ oauthTokenUrl })} />
                <InputField label="Client ID" value={form.oauthClientId} required onChange={(oauthClientId) => connection.editForm({ oauthClientId })} />
                <HiddenField label="Client Secret" value={form.oauthClientSecret} onChange={(oauthClientSecret) => connection.editForm({ oauthClientSecret })} />
                <InputField label="Scopes" value={form.oauthScopes} onChange={(oauthScopes) => connection.editForm({ oauthScopes })} />
                <InputField label="Redirect URI" value={form.oauthRedirectUri} required onChange={(oauthRedirectUri) => connection.editForm({ oauthRedirectUri })} />
                <Note title="OAuth uses PKCE" text="Only the pending exchange secret is stored, in protected OS storage." />
              </>
            ) : null}
          </div>
          <button type="submit" className="primary-button" disabled={busy}>
            {submitLabel(statusClass, formOAuth, editorOpened, busyAction === "save-provider")}
          </button>
          {formOAuth ? (
            <>
              <Note title="Shared provider sign-in window" text={sharedWindowNote} />
              <DeviceNote providerName={form.provider} />
            </>
          ) : null}
        </div>
      ) : null}

      <div className="hero-actions provider-actions">
        {statusClass === "connected_unverified" ? (
          <button type="button" className="primary-button" disabled={busy || !canVerify} onClick={() => void connection.verify()}>
            {busyAction === "verify-provider" ? "Verifying provider" : "Verify provider"}
          </button>
        ) : null}
        {statusClass === "verified" || statusClass === "failing" ? (
          <button type="button" className="ghost-button" disabled={busy || !canVerify} onClick={() => void connection.verify()}>
            {busyAction === "verify-provider" ? "Checking provider" : "Re-check connection"}
          </button>
        ) : null}
        {statusClass === "connected_unverified" || statusClass === "verified" ? (
          <button type="button" className="ghost-button" aria-expanded={editorOpened} onClick={() => setEditorOpened((open) => !open)}>
            {editorOpened ? "Hide connection options" : "Change provider or account"}
          </button>
        ) : null}
        {statusClass === "disconnected" ? (
          <button type="button" className="ghost-button" disabled={busy} onClick={() => void connection.skip()}>
            Continue without a provider
          </button>
        ) : null}
        {cancelPossible && statusClass !== "connecting" ? (
          <button type="button" className="ghost-button danger" disabled={busy} onClick={() => void connection.cancelOrDisconnect()}>
            Disconnect provider
          </button>
        ) : null}
      </div>

      <HelpDetails>
        {note ? <Note title={note.title} text={note.text} /> : null}
        <p>
          {statusClass === "disconnected"
            ? "Discovery, receipts, host checks, and registry writes stay structured and permission-gated without provider access."
            : "Disconnecting clears the pending login, callback record and listener, sealed and legacy provider credentials, and provider configuration. Workspace files, Memory, ORVEL Node records, and phone data stay in place."}
        </p>
      </HelpDetails>
    </form>
  );
}
