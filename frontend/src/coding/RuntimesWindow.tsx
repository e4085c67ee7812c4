import { useEffect, useRef, useState } from "react";
import { AlertTriangle, ChevronDown, ChevronRight, Copy, RefreshCw, X } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import type { PellionConnection, PellionRuntimeHostSurvey, PellionStatus, PellionSystemHeadroom, PellionUsageEntry } from "../shell/commands/pellionCommands";
import { Modal } from "../shell/kit/Modal";
import { RuntimeEmblemImage } from "../shell/primitives/ViewPrimitives";
import { runtimeUsage, usageBadge, usageText } from "../pellion/presence/usage";
import {
  checkComputerAddress,
  connectionStateLabel,
  headroomShortfalls,
  plural,
  readyCount,
  saveExtraHosts,
  showsConnectButton,
  type ExtraRuntimeHost,
} from "./codingRules";

type RowConnection = Pick<PellionConnection, "runtime" | "label" | "detail" | "state" | "terminalCommand"> & Partial<PellionConnection>;

interface ConnectionRowProps {
  connection: RowConnection;
  // Absent for another computer: its sign-in and usage stay there.
  usage?: readonly PellionUsageEntry[] | null;
  connectable: boolean;
  connecting: string | null;
  onConnect(runtime: string): void;
  onNotice(message: string | null): void;
  onError(message: string | null): void;
}

async function copyText(what: string, text: string | undefined, onNotice: (message: string) => void, onError: (message: string) => void) {
  try {
    if (!text || !navigator.clipboard?.writeText) throw new Error("nothing to copy");
    await navigator.clipboard.writeText(text);
    onNotice(`${what} copied.`);
  } catch {
    onError(`Could not copy ${what.toLowerCase()}; select the command shown above instead.`);
  }
}

function isReady(connection: RowConnection): boolean {
  return connection.ready === true || connection.state === "ready";
}

export function ConnectionRow({ connection, usage, connectable, connecting, onConnect, onNotice, onError }: ConnectionRowProps) {
  const ready = isReady(connection);
  const installed = connection.installed ?? ["ready", "detected", "sign-in-required"].includes(connection.state);
  const entry = usage === undefined ? undefined : runtimeUsage(usage, connection.runtime);
  const badge = usage === undefined ? null : usageBadge(usage, entry);
  return (
    <li className={`coding-connection${ready ? " ready" : ""}`} data-runtime={connection.runtime}>
      <RuntimeEmblemImage runtime={connection.runtime} size={22} />
      <div className="coding-connection-text">
        <strong>{connection.label}</strong>
        {connection.detail ? <small>{connection.detail}</small> : null}
        {!ready && connection.terminalCommand ? <code>{connection.terminalCommand}</code> : null}
      </div>
      <span className={`coding-connection-state state-${connection.state}`}>{connectionStateLabel(connection.state, installed)}</span>
      {badge && usage !== undefined ? (
        <span className={`coding-usage${badge.low ? " low" : ""}`} title={usageText(usage, entry)}>
          {badge.text}
        </span>
      ) : null}
      <span className="coding-connection-actions">
        {connectable && showsConnectButton({ ...connection, ready }) ? (
          <button type="button" className="primary-button" disabled={!installed || connecting !== null} onClick={() => onConnect(connection.runtime)}>
            {connecting === connection.runtime ? "Opening…" : connection.connectLabel || "Connect"}
          </button>
        ) : null}
        {connection.terminalCommand ? (
          <button type="button" className="ghost-button" onClick={() => void copyText(`${connection.label} command`, connection.terminalCommand, onNotice, onError)}>
            <Copy size={12} aria-hidden="true" /> Command
          </button>
        ) : null}
        {connection.agentPrompt ? (
          <button type="button" className="ghost-button" onClick={() => void copyText(`${connection.label} agent prompt`, connection.agentPrompt, onNotice, onError)}>
            <Copy size={12} aria-hidden="true" /> Agent prompt
          </button>
        ) : null}
      </span>
    </li>
  );
}

type ConnectionListProps = Omit<ConnectionRowProps, "connection"> & { connections: readonly RowConnection[] };

function ConnectionList({ connections, ...row }: ConnectionListProps) {
  return (
    <ul className="coding-connections">
      {connections.map((connection) => (
        <ConnectionRow key={connection.runtime} connection={connection} {...row} />
      ))}
    </ul>
  );
}

export interface RuntimesWindowProps {
  status: PellionStatus;
  hosts: readonly PellionRuntimeHostSurvey[] | null;
  headroom: PellionSystemHeadroom | null;
  usage: readonly PellionUsageEntry[] | null;
  extraHosts: readonly ExtraRuntimeHost[];
  connecting: string | null;
  // The screen's notice and error lines, shown here too while the window covers them.
  notice: string | null;
  error: string | null;
  onExtraHostsChange(hosts: ExtraRuntimeHost[]): void;
  onNotice(message: string | null): void;
  onError(message: string | null): void;
  onConnect(runtime: string): void;
  onRecheckAll(): Promise<void>;
  onClose(): void;
}

export function HeadroomNotice({ headroom }: { headroom: PellionSystemHeadroom }) {
  if (headroom.ok && !headroom.strained) return null;
  const shortfalls = headroomShortfalls(headroom);
  return (
    <div className={`coding-headroom${headroom.ok ? " strained" : " blocked"}`} role="note">
      <AlertTriangle size={16} aria-hidden="true" />
      <div>
        <strong>{headroom.ok ? "Continuing with less headroom than usual" : "Pellion will not start new work on this computer"}</strong>
        {headroom.detail ? <p>{headroom.detail}</p> : null}
        {shortfalls ? <small>{shortfalls}</small> : null}
      </div>
    </div>
  );
}

export function RuntimesWindow(props: RuntimesWindowProps) {
  const { status, hosts, headroom, usage, extraHosts, connecting, onExtraHostsChange, onNotice, onError, onConnect, onClose } = props;
  const [checking, setChecking] = useState(false);
  const [address, setAddress] = useState("");
  const [addressError, setAddressError] = useState<{ text: string; at: number } | null>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const addressErrorRef = useRef<HTMLParagraphElement>(null);

  // A refusal under a long list of computers would sit below the window's edge: each one, even the
  // same words again, is brought into sight where the user typed.
  useEffect(() => {
    if (addressError) addressErrorRef.current?.scrollIntoView({ block: "nearest" });
  }, [addressError]);

  useEffect(() => {
    // Focus starts on the close button rather than the first action.
    const dialog = bodyRef.current?.closest("[role='dialog']");
    dialog?.querySelector<HTMLButtonElement>(".ui-modal-close")?.focus();
  }, []);

  const local = hosts?.find((host) => host.local) ?? null;
  const others = (hosts ?? []).filter((host) => !host.local);
  const localConnections: RowConnection[] = status.connections.length ? status.connections : (local?.connections ?? []);
  const ready = readyCount(hosts, status.connections);
  const computers = Math.max(1, hosts?.length ?? 1);

  // One notice line, the screen's: a line of the window's own would hide every later notice, such as a copy's.
  const recheck = async () => {
    setChecking(true);
    onNotice("Checking every computer…");
    try {
      await props.onRecheckAll();
      onNotice("Runtime status refreshed.");
    } catch (rejection) {
      onNotice(errorText(rejection));
    } finally {
      setChecking(false);
    }
  };

  const addComputer = () => {
    const checked = checkComputerAddress(address);
    if ("error" in checked) {
      setAddressError((previous) => ({ text: checked.error, at: (previous?.at ?? 0) + 1 }));
      return;
    }
    setAddressError(null);
    setAddress("");
    if (!extraHosts.some((host) => host.sshHost === checked.host)) {
      const next = [...extraHosts, { id: `extra:${checked.host}`, label: checked.host, sshHost: checked.host }];
      saveExtraHosts(next);
      onExtraHostsChange(next);
    }
    onNotice(`Checking runtimes on ${checked.host}…`);
  };

  const removeComputer = (sshHost: string) => {
    const next = extraHosts.filter((host) => host.sshHost !== sshHost);
    saveExtraHosts(next);
    onExtraHostsChange(next);
  };

  return (
    <Modal open title="Runtimes" onClose={onClose} width="lg">
      <div ref={bodyRef} className="coding-runtimes">
        <div className="coding-runtimes-head">
          <strong>
            {ready} ready across {plural(computers, "computer", "computers")}
          </strong>
          <button type="button" className="ghost-button" disabled={checking} onClick={() => void recheck()}>
            <RefreshCw size={14} aria-hidden="true" /> {checking ? "Checking…" : "Recheck all"}
          </button>
        </div>
        {props.notice || props.error ? (
          // Stays in sight while the list scrolls, so a copy far down still shows its confirmation.
          <div className="coding-runtimes-lines">
            {props.notice ? (
              <p className="coding-notice" role="status">
                {props.notice}
              </p>
            ) : null}
            {props.error ? (
              <p className="coding-error" role="alert">
                {props.error}
              </p>
            ) : null}
          </div>
        ) : null}
        {headroom ? <HeadroomNotice headroom={headroom} /> : null}

        <section className="coding-runtime-host" aria-label="This computer">
          <h3>{local?.label || "This computer"}</h3>
          {local?.detail ? <small>{local.detail}</small> : null}
          <ConnectionList connections={localConnections} usage={usage} connectable connecting={connecting} onConnect={onConnect} onNotice={onNotice} onError={onError} />
        </section>

        <section className="coding-runtime-host" aria-label="Other computers">
          <h3>Other computers</h3>
          <small>{others.length ? "Runtimes ORVEL reached over SSH. Sign-in happens on that computer." : "None yet. Add a computer ORVEL can already reach over SSH."}</small>
          {others.map((host) => {
            const extra = extraHosts.some((entry) => entry.sshHost === host.sshHost) || host.id.startsWith("extra:");
            return (
              <div key={host.id} className="coding-remote-host" data-host={host.sshHost}>
                <div className="coding-remote-head">
                  <strong>{host.label}</strong>
                  {host.sshHost && host.sshHost !== host.label ? <small>{host.sshHost}</small> : null}
                  <span className={`coding-reach${host.reachable ? " reachable" : ""}`}>{host.reachable ? "Reachable" : "Unreachable"}</span>
                  {extra ? (
                    <button type="button" className="icon-button" aria-label="Stop checking this computer" title="Stop checking this computer" onClick={() => removeComputer(host.sshHost)}>
                      <X size={14} aria-hidden="true" />
                    </button>
                  ) : null}
                </div>
                {host.reachable ? (
                  <ConnectionList connections={host.connections} connectable={false} connecting={connecting} onConnect={onConnect} onNotice={onNotice} onError={onError} />
                ) : host.detail ? (
                  <p className="coding-hint">{host.detail}</p>
                ) : null}
              </div>
            );
          })}
          <form
            className="coding-add-computer"
            onSubmit={(event) => {
              event.preventDefault();
              addComputer();
            }}
          >
            <label className="field-label">
              Add a computer
              <input
                value={address}
                placeholder="user@hostname"
                aria-invalid={addressError ? true : undefined}
                aria-describedby={addressError ? "coding-add-computer-error" : undefined}
                onChange={(event) => setAddress(event.target.value)}
              />
            </label>
            <button type="submit" className="ghost-button">
              Check runtimes
            </button>
          </form>
          {addressError ? (
            <p key={addressError.at} ref={addressErrorRef} id="coding-add-computer-error" className="coding-error" role="alert">
              {addressError.text}
            </p>
          ) : null}
        </section>
      </div>
    </Modal>
  );
}

export interface RuntimeStripProps {
  connections: readonly PellionConnection[];
  usage: readonly PellionUsageEntry[] | null;
  connecting: string | null;
  onConnect(runtime: string): void;
  onNotice(message: string | null): void;
  onError(message: string | null): void;
  onRecheck(): Promise<void>;
}

export function RuntimeStrip({ connections, usage, connecting, onConnect, onNotice, onError, onRecheck }: RuntimeStripProps) {
  const [open, setOpen] = useState(false);
  const [checking, setChecking] = useState(false);
  const ready = connections.filter(isReady).length;
  return (
    <section className="coding-strip" aria-label="Runtime connections">
      <div className="coding-strip-head">
        <button type="button" className="coding-section-toggle" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          <span className="coding-tool-text">Runtime connections</span>
          <small>
            {ready} of {connections.length} ready
          </small>
        </button>
        <span className="coding-strip-usage">
          {connections.map((connection) => {
            const entry = runtimeUsage(usage, connection.runtime);
            const badge = usageBadge(usage, entry);
            return (
              <span key={connection.runtime} className={`coding-usage${badge.low ? " low" : ""}${entry ? "" : " unreported"}`} title={usageText(usage, entry)}>
                <RuntimeEmblemImage runtime={connection.runtime} size={14} />
                <span className="coding-usage-text">{badge.text.replace(/ LEFT$/, "")}</span>
              </span>
            );
          })}
        </span>
        <button
          type="button"
          className="ghost-button"
          disabled={checking}
          onClick={async () => {
            setChecking(true);
            try {
              await onRecheck();
            } finally {
              setChecking(false);
            }
          }}
        >
          <RefreshCw size={12} aria-hidden="true" /> <span className="coding-tool-text">Recheck sync</span>
        </button>
      </div>
      {open ? (
        <ConnectionList connections={connections} usage={usage} connectable connecting={connecting} onConnect={onConnect} onNotice={onNotice} onError={onError} />
      ) : null}
    </section>
  );
}
