import { useEffect, useMemo, useRef, useState } from "react";
import { newUuid } from "../shell/primitives/uuid";
import { Computer, FolderOpen, Monitor, Radar, Search } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { fromTheApp } from "../shell/bridge/ipc";
import { agentsMachinesCommands } from "../shell/commands/agentsMachinesCommands";
import { Modal } from "../shell/kit/Modal";
import type { WorkspaceRecord } from "../shell/workspace";
import type { PellionSession, PellionTransport } from "../pellion/transport";
import { computerChoices, knownProjects, type ComputerChoice, type KnownProject, type NearbyComputer } from "./codingRules";

export interface NewSessionDialogProps {
  open: boolean;
  transport: PellionTransport;
  machines: readonly WorkspaceRecord[];
  projects: readonly WorkspaceRecord[];
  inShell: boolean;
  creating: boolean;
  onCreatingChange(creating: boolean): void;
  onClose(): void;
  onCreated(session: PellionSession): void;
}

export async function chooseFolder(inShell: boolean, title: string): Promise<string | null> {
  // Outside the shell there is no folder picker; the field stays for typing.
  if (!inShell) return null;
  const dialog = await fromTheApp("shell/bridge/shellDialog", () => import("../shell/bridge/shellDialog"));
  const chosen = await dialog.open({ title, directory: true, multiple: false });
  return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
}

function discoveredList(value: unknown): KnownProject[] {
  const projects = value && typeof value === "object" ? (value as { projects?: unknown }).projects : undefined;
  if (!Array.isArray(projects)) return [];
  return projects.flatMap((entry) =>
    entry && typeof entry === "object" && typeof entry.path === "string" ? [{ name: typeof entry.name === "string" ? entry.name : "", path: entry.path }] : [],
  );
}

export function NewSessionDialog(props: NewSessionDialogProps) {
  if (!props.open) return null;
  return <NewSessionSheet {...props} />;
}

function NewSessionSheet({ transport, machines, projects, inShell, creating, onCreatingChange, onClose, onCreated }: NewSessionDialogProps) {
  const [nearby, setNearby] = useState<NearbyComputer[]>([]);
  const [scanning, setScanning] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [manualHost, setManualHost] = useState("");
  const [choiceKey, setChoiceKey] = useState("local");
  const [projectPath, setProjectPath] = useState("");
  const [localPath, setLocalPath] = useState("");
  const [discovered, setDiscovered] = useState<KnownProject[]>([]);
  const [finding, setFinding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  const creatingRef = useRef(creating);
  creatingRef.current = creating;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const choices = useMemo(() => computerChoices(machines, nearby), [machines, nearby]);
  const manualChoice: ComputerChoice | null = manualHost.trim()
    ? { key: "manual", label: manualHost.trim(), detail: "Manual SSH host", host: manualHost.trim(), manual: true }
    : null;
  const choice = (choiceKey === "manual" ? manualChoice : choices.find((entry) => entry.key === choiceKey)) ?? choices[0];
  const remote = choice.host !== "";
  const offered = useMemo(() => (remote ? knownProjects(projects, choice, discovered) : []), [remote, projects, choice, discovered]);

  const scan = async () => {
    setScanning(true);
    setError(null);
    try {
      const result = await agentsMachinesCommands.scanLocalNetwork(newUuid());
      if (mounted.current) setNearby(Array.isArray(result?.candidates) ? result.candidates : []);
    } catch (rejection) {
      if (mounted.current) setError(errorText(rejection));
    } finally {
      if (mounted.current) setScanning(false);
    }
  };

  useEffect(() => {
    if (inShell) void scan();
    // The automatic scan runs once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const choose = (key: string) => {
    if (key === choiceKey) return;
    setChoiceKey(key);
    setProjectPath("");
    setLocalPath("");
    setDiscovered([]);
    setError(null);
  };

  const findProjects = async () => {
    if (!remote) return;
    setFinding(true);
    setError(null);
    try {
      const found = discoveredList(await transport.discoverProjects(choice.host));
      if (!mounted.current) return;
      setDiscovered(found);
      if (found.length === 1) setProjectPath(found[0].path);
    } catch (rejection) {
      if (mounted.current) setError(errorText(rejection));
    } finally {
      if (mounted.current) setFinding(false);
    }
  };

  const browse = async (title: string, set: (path: string) => void) => {
    try {
      const path = await chooseFolder(inShell, title);
      if (path && mounted.current) set(path);
    } catch (rejection) {
      if (mounted.current) setError(errorText(rejection));
    }
  };

  const canSubmit = !creating && projectPath.trim() !== "" && (!remote || choice.host.trim() !== "");

  const submit = async () => {
    if (!canSubmit) return;
    onCreatingChange(true);
    setError(null);
    try {
      const session = await transport.createSession({
        projectPath: projectPath.trim(),
        ...(remote ? { sourceHost: choice.host.trim() } : {}),
        ...(remote && localPath.trim() ? { localPath: localPath.trim() } : {}),
      });
      onCreatingChange(false);
      onCreated(session);
    } catch (rejection) {
      onCreatingChange(false);
      if (mounted.current) setError(errorText(rejection));
    }
  };

  const close = () => {
    if (!creatingRef.current) onClose();
  };

  const footer = (
    <div className="coding-new-footer">
      <span className="coding-new-chosen">
        <Monitor size={14} aria-hidden="true" /> {choice.label}
      </span>
      <button type="button" className="ghost-button" onClick={close} disabled={creating}>
        Cancel
      </button>
      <button type="submit" form="coding-new-session-form" className="primary-button" disabled={!canSubmit}>
        {creating ? "Opening…" : "Open with Pellion"}
      </button>
    </div>
  );

  return (
    <Modal open title="New coding session" onClose={close} footer={footer} width="lg">
      <form
        id="coding-new-session-form"
        className="coding-new-session"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <header className="coding-new-lead">
          <h3>Where should Pellion work?</h3>
          <p>ORVEL can open a project here or on another computer you already use.</p>
        </header>

        <section className="coding-new-step" aria-label="Choose a computer">
          <h4>
            <span className="coding-step-number">1</span> Choose a computer
          </h4>
          <p className="coding-hint">Saved ORVEL machines appear automatically.</p>
          <div className="coding-computer-cards" role="radiogroup" aria-label="Computer">
            {[...choices, ...(manualChoice ? [manualChoice] : [])].map((entry) => (
              <button
                key={entry.key}
                type="button"
                role="radio"
                aria-checked={entry.key === choice.key}
                className={`coding-computer-card${entry.key === choice.key ? " selected" : ""}`}
                onClick={() => choose(entry.key)}
              >
                <Computer size={16} aria-hidden="true" />
                <strong>{entry.label}</strong>
                <small>{entry.detail}</small>
              </button>
            ))}
          </div>
          <div className="coding-new-row">
            <button type="button" className="ghost-button" onClick={() => void scan()} disabled={scanning}>
              <Radar size={14} aria-hidden="true" /> {scanning ? "Looking for computers…" : "Find nearby computers"}
            </button>
            <button type="button" className="link-button" aria-expanded={advanced} onClick={() => setAdvanced((value) => !value)}>
              Advanced
            </button>
          </div>
          {advanced ? (
            <label className="field-label">
              SSH host
              <input
                value={manualHost}
                placeholder="user@computer"
                onChange={(event) => {
                  const value = event.target.value;
                  setManualHost(value);
                  if (choiceKey !== "manual") {
                    setProjectPath("");
                    setLocalPath("");
                    setDiscovered([]);
                  }
                  setChoiceKey(value.trim() ? "manual" : "local");
                }}
              />
              <small className="coding-hint">Use a saved SSH alias or user@host. Ports and keys stay in your SSH configuration.</small>
            </label>
          ) : null}
        </section>

        <section className="coding-new-step" aria-label="Choose the project">
          <h4>
            <span className="coding-step-number">2</span> Choose the project
          </h4>
          <p className="coding-hint">{remote ? "Pellion stays seated here and uses this location as the project directive." : "Choose an existing project folder on this computer."}</p>
          {remote ? (
            <div className="coding-known-projects">
              {offered.map((project) => (
                <button
                  key={project.path}
                  type="button"
                  className={`coding-known-project${project.path === projectPath ? " selected" : ""}`}
                  title={project.path}
                  onClick={() => setProjectPath(project.path)}
                >
                  {project.name}
                </button>
              ))}
              <button type="button" className="ghost-button" onClick={() => void findProjects()} disabled={finding}>
                <Search size={14} aria-hidden="true" /> {finding ? "Finding…" : "Find projects"}
              </button>
            </div>
          ) : null}
          <label className="field-label">
            {remote ? "Source folder on that computer" : "Project folder"}
            <span className="coding-path-field">
              <input
                value={projectPath}
                placeholder={remote ? "/path/to/project" : "Choose an existing folder"}
                onChange={(event) => setProjectPath(event.target.value)}
              />
              {remote ? null : (
                <button type="button" className="ghost-button" onClick={() => void browse("Choose a project for P.E.L.L.I.O.N.", setProjectPath)}>
                  <FolderOpen size={14} aria-hidden="true" /> Browse
                </button>
              )}
            </span>
          </label>
          {remote ? (
            <label className="field-label">
              Existing local copy
              <span className="coding-path-field">
                <input value={localPath} onChange={(event) => setLocalPath(event.target.value)} />
                <button type="button" className="ghost-button" onClick={() => void browse("Choose the existing local copy", setLocalPath)}>
                  <FolderOpen size={14} aria-hidden="true" /> Browse
                </button>
              </span>
              <small className="coding-hint">
                Choose one only if this computer already has a matching copy. It may help with local diffs and files; ORVEL will not silently sync or
                overwrite it.
              </small>
            </label>
          ) : null}
        </section>
        {error ? (
          <p className="coding-error" role="alert">
            {error}
          </p>
        ) : null}
      </form>
    </Modal>
  );
}
