import { memo, startTransition, useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { keepUnchanged } from "../shell/primitives/keptRows";
import { inNextTask } from "../shell/primitives/nextTask";
import { Boxes, Cpu, FileText, Search, Send } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { agentsMachinesCommands } from "../shell/commands/agentsMachinesCommands";
import { pellionCommands } from "../shell/commands/pellionCommands";
import { EmptyState } from "../shell/kit/EmptyState";
import { Modal } from "../shell/kit/Modal";
import { PanelHeader, RuntimeEmblemImage, StatusBadge } from "../shell/primitives/ViewPrimitives";
import type { WorkspaceRecord, WorkspaceSnapshot } from "../shell/workspace";
import { ensureDispatchAcknowledged } from "../pellion/dispatchAuthority";
import { agentMessageTarget } from "../skills/executionReach";
import { discoverRuntimeHosts, scanRuntimeHost, type RuntimeHost, type RuntimeHostProgress, type RuntimeHostSurvey } from "./runtimeHosts";
import { useSavedMachines } from "./savedMachines";
import {
  agentInputFromForm,
  agentText,
  confirmRows,
  emptyAgentForm,
  checkedAgoText,
  hostChoiceLabel,
  primaryRuntimeSummary,
  registryEntries,
  riskChoices,
  runtimeChoices,
  runtimeStateLabel,
  runtimeStateTone,
  surveyFailureText,
  lastSurveyListText,
  unansweredHostText,
  unreachableAdvice,
  unreachableMachineText,
  unreachableMachines,
  type AgentForm,
  type RegistryEntry,
  type RuntimeConnection,
} from "./runtimeRules";
import "./runtimes.css";

export interface RuntimesScreenProps {
  snapshot: WorkspaceSnapshot;
  onSnapshot(next: WorkspaceSnapshot): void;
  onNotice(text: string | null): void;
  onError(text: string | null): void;
  onOpenSettings(): void;
  commands?: typeof agentsMachinesCommands;
}

interface SurveyFailure {
  detail: string;
}

type PendingAction = { kind: "save" | "send"; agent: WorkspaceRecord };

// The least time between two draws of the machines' answers while they come in.
const answerDrawSpacingMs = 400;
// When the fresh answers of machines asked again are read: past the core's 8 s SSH connect
// time-out and the runtime check behind it.
const recheckReadMs = 10_000;

// Only what decides the host list: a new status alone does not ask for a fresh survey.
function machinesKey(machines: readonly WorkspaceRecord[]): string {
  return machines.map((machine) => `${machine.id}\u0000${machine.name}\u0000${typeof machine.sshHost === "string" ? machine.sshHost : ""}`).join("\n");
}

// Rows and cards are drawn again only when their own data changed: an answer from one machine
// leaves every other card, and the agents, as they were.
const ConnectionRow = memo(function ConnectionRow({ connection }: { connection: RuntimeConnection }) {
  return (
    <li className="runtimes-connection" aria-label={connection.label}>
      <RuntimeEmblemImage runtime={connection.runtime} size={30} />
      <div className="runtimes-connection-text">
        <strong>{connection.label}</strong>
        {connection.detail ? <span>{connection.detail}</span> : null}
        {connection.state !== "ready" && connection.terminalCommand ? <code>{connection.terminalCommand}</code> : null}
      </div>
      <span className={`status-badge ${runtimeStateTone(connection.state)}`}>{runtimeStateLabel(connection.state)}</span>
    </li>
  );
});

const RegistryCard = memo(function RegistryCard({ host, connection }: Pick<RegistryEntry, "host" | "connection">) {
  return (
    <article className="runtimes-card" aria-label={`${connection.label} on ${host.label}`}>
      <div className="runtimes-card-head">
        <RuntimeEmblemImage runtime={connection.runtime} size={30} />
        <div>
          <strong>{connection.label}</strong>
          <span>{hostChoiceLabel(host)}</span>
        </div>
        <span className={`status-badge ${runtimeStateTone(connection.state)}`}>{runtimeStateLabel(connection.state)}</span>
      </div>
      {connection.detail ? <p>{connection.detail}</p> : null}
      {connection.state !== "ready" && connection.terminalCommand ? <code>{connection.terminalCommand}</code> : null}
    </article>
  );
});

// One line per machine, drawn again only when its own text changes: the answers of a wave move
// their own machines' lines and leave every other line as it was.
const MachineLine = memo(function MachineLine({ text }: { text: string }) {
  return <li>{text}</li>;
});

// The machines still being asked, then those the survey did not reach with the reason of each. Each
// list scrolls in a box of its own, which takes the focus so the keys scroll it too.
const SurveyProgressLists = memo(function SurveyProgressLists({
  asking,
  notReached,
}: {
  asking: readonly RuntimeHost[];
  notReached: readonly { host: RuntimeHost; reason: string }[];
}) {
  return (
    <>
      {asking.length > 0 ? (
        <ul className="runtimes-asking" aria-label="Known machines being checked" tabIndex={0}>
          {asking.map((host) => (
            <MachineLine key={host.id} text={`${hostChoiceLabel(host)} · checking…`} />
          ))}
        </ul>
      ) : null}
      {notReached.length > 0 ? (
        <ul className="runtimes-asking runtimes-not-reached" aria-label="Unreachable known hosts" tabIndex={0}>
          {notReached.map(({ host, reason }) => (
            <MachineLine key={host.id} text={unreachableMachineText(host, reason)} />
          ))}
        </ul>
      ) : null}
    </>
  );
});

// The choices of a machine list, built again only when the list changes, not on every answer or keystroke.
const HostChoices = memo(function HostChoices({ hosts }: { hosts: readonly RuntimeHostSurvey[] }) {
  return (
    <>
      {hosts.map((host) => (
        <option key={host.id} value={host.id}>
          {hostChoiceLabel(host)}
        </option>
      ))}
    </>
  );
});

const MachineChoices = memo(function MachineChoices({ machines }: { machines: readonly WorkspaceRecord[] }) {
  return (
    <>
      {machines.map((machine) => (
        <option key={machine.id} value={machine.id}>
          {machine.name}
        </option>
      ))}
    </>
  );
});

const AgentCard = memo(function AgentCard({ agent, selected, onSelect }: { agent: WorkspaceRecord; selected: boolean; onSelect(agent: WorkspaceRecord, how: "click"): void }) {
  return (
    <button type="button" className={`runtimes-agent${selected ? " selected" : ""}`} aria-pressed={selected} onClick={() => onSelect(agent, "click")}>
      <RuntimeEmblemImage runtime={agentText(agent, "runtime")} size={30} />
      <span>
        <strong>{agent.name}</strong>
        <span>{agentText(agent, "role")}</span>
      </span>
    </button>
  );
});

export function RuntimesScreen({
  snapshot,
  onSnapshot,
  onNotice,
  onError,
  onOpenSettings,
  commands = agentsMachinesCommands,
}: RuntimesScreenProps) {
  const machines = useSavedMachines(snapshot.machines, true, commands);
  const agents = useMemo(() => (Array.isArray(snapshot.agents) ? snapshot.agents : []), [snapshot.agents]);

  // Runtime survey.
  const [hosts, setHosts] = useState<RuntimeHostSurvey[]>([]);
  const [selectedHostId, setSelectedHostId] = useState<string>("");
  // Busy from the start: the survey is asked for right after the first draw.
  const [surveyBusy, setSurveyBusy] = useState(true);
  const [surveyFailure, setSurveyFailure] = useState<SurveyFailure | null>(null);
  // The machines still being asked, in request order.
  const [progress, setProgress] = useState<RuntimeHostProgress>({ asking: [] });
  // Machines asked for whose entry the core's answer lacked: named as failed, not dropped.
  const [unanswered, setUnanswered] = useState<RuntimeHost[]>([]);
  // The hosts drawn are those of the last survey that answered, not this failed one.
  const [listFromLastSurvey, setListFromLastSurvey] = useState(false);
  const surveyRun = useRef(0);
  // Stops the draw of the answers in since the last one from coming; called when the screen goes.
  const cancelShow = useRef<() => void>(() => undefined);
  const latestMachines = useRef(machines);
  latestMachines.current = machines;
  const key = machinesKey(machines);

  const survey = useCallback(async () => {
    const run = ++surveyRun.current;
    setSurveyBusy(true);
    setSurveyFailure(null);
    // This computer shows as soon as it is in; each machine joins the list when it answers. The
    // answers that come within one frame are drawn together, once.
    const apply = (next: RuntimeHostSurvey[]) => {
      if (run !== surveyRun.current) return;
      // The same survey entry again when a fresh answer for a host says the same, so its cards stay as drawn.
      setHosts((previous) => keepUnchanged(previous, next, (host) => host.id));
      setSelectedHostId((current) => (next.some((host) => host.id === current) ? current : (next[0]?.id ?? "")));
    };
    let waiting: RuntimeHostSurvey[] | null = null;
    let waitingProgress: RuntimeHostProgress | null = null;
    let frame = 0;
    let timer = 0;
    let drawnAt = -Infinity;
    const cancel = () => {
      if (frame) cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
      frame = timer = 0;
    };
    cancelShow.current = cancel;
    const drawWaiting = () => {
      frame = 0;
      drawnAt = performance.now();
      const next = waiting;
      const where = waitingProgress;
      waiting = null;
      waitingProgress = null;
      // Drawn in a transition: a wave of a hundred answers is drawn in slices, between which the
      // page takes the answers of its other calls, and the lists and summary still change together.
      startTransition(() => {
        if (next) apply(next);
        if (where && run === surveyRun.current) setProgress(where);
      });
    };
    // Machines that time out together answer over a few hundred milliseconds: their answers are
    // drawn at most every answerDrawSpacingMs, so a wave costs the page a few draws, not one a frame.
    const show = (next: RuntimeHostSurvey[], where: RuntimeHostProgress) => {
      waiting = next;
      waitingProgress = where;
      if (frame || timer) return;
      const drawIn = drawnAt + answerDrawSpacingMs - performance.now();
      const nextFrame = () => {
        timer = 0;
        frame = requestAnimationFrame(drawWaiting);
      };
      if (drawIn <= 0) nextFrame();
      else timer = window.setTimeout(nextFrame, drawIn);
    };
    let askedHosts: RuntimeHost[] = [];
    const asked = (where: RuntimeHostProgress) => {
      askedHosts = where.asking;
      if (run === surveyRun.current) setProgress(where);
    };
    try {
      const all = await discoverRuntimeHosts(latestMachines.current, false, pellionCommands, { onAsking: asked, onHosts: show });
      cancel();
      waiting = null;
      waitingProgress = null;
      apply(all);
      if (run === surveyRun.current) {
        setProgress({ asking: [] });
        setUnanswered(askedHosts.filter((host) => !all.some((entry) => entry.id === host.id)));
        setListFromLastSurvey(false);
      }
    } catch (rejection) {
      if (run !== surveyRun.current) return;
      cancel();
      waiting = null;
      waitingProgress = null;
      // The survey is one call: its failure is the survey's, whatever came in before it.
      setSurveyFailure({ detail: errorText(rejection) });
      setProgress({ asking: [] });
      setListFromLastSurvey(true);
    } finally {
      if (run === surveyRun.current) setSurveyBusy(false);
    }
  }, []);
  useEffect(
    () => () => {
      cancelShow.current();
    },
    [],
  );

  // Asked in a task of its own once the screen is drawn: a request for every machine sent within
  // the click would lengthen the task that first draws the screen.
  useEffect(() => inNextTask(() => void survey()), [survey, key]);

  // Answers older than the core's minute are shown with their age while the core asks those
  // machines again behind them: their fresh answers are read once the core has had the time a
  // silent machine takes, without the survey's busy state, so Scan stays usable meanwhile.
  const checkingAgain = hosts.some((host) => host.checkingAgain);
  useEffect(() => {
    if (!checkingAgain) return;
    const timer = window.setTimeout(() => {
      const run = surveyRun.current;
      void discoverRuntimeHosts(latestMachines.current, false, pellionCommands)
        .then((fresh) => {
          if (run !== surveyRun.current || fresh.length === 0) return;
          setHosts((previous) => keepUnchanged(previous, fresh, (host) => host.id));
        })
        .catch(() => undefined);
    }, recheckReadMs);
    return () => window.clearTimeout(timer);
  }, [checkingAgain, hosts]);

  const selectedHost = hosts.find((host) => host.id === selectedHostId) ?? null;

  const searchMachine = async () => {
    if (!selectedHost) return;
    const run = ++surveyRun.current;
    setSurveyBusy(true);
    setSurveyFailure(null);
    onNotice(null);
    try {
      const fresh = await scanRuntimeHost(selectedHost, pellionCommands);
      if (run !== surveyRun.current) return;
      setHosts((current) => current.map((host) => (host.id === fresh.id ? fresh : host)));
      onNotice(fresh.reachable ? `Runtime scan complete for ${fresh.label}.` : `${fresh.label} could not be reached. ${fresh.detail ?? ""}`.trimEnd());
    } catch (rejection) {
      if (run !== surveyRun.current) return;
      setSurveyFailure({ detail: errorText(rejection) });
      setListFromLastSurvey(true);
      onNotice(surveyFailureText);
    } finally {
      if (run === surveyRun.current) setSurveyBusy(false);
    }
  };

  const registry = registryEntries(hosts);
  const primary = primaryRuntimeSummary(hosts, progress.asking.length);
  const notReached = useMemo(
    () => [...unreachableMachines(hosts), ...unanswered.filter((host) => !hosts.some((entry) => entry.id === host.id)).map((host) => ({ host, reason: unansweredHostText(host) }))],
    [hosts, unanswered],
  );

  // Attach runtime capability.
  const [form, setForm] = useState<AgentForm>(emptyAgentForm);
  const [savingAgent, setSavingAgent] = useState(false);

  // Workbench selection.
  const [selectedAgentId, setSelectedAgentId] = useState<string | null>(null);
  const [path, setPath] = useState("");
  const [content, setContent] = useState("");
  const [fileStatus, setFileStatus] = useState("Select an agent to inspect files.");
  const [message, setMessage] = useState("");
  const [adminMode, setAdminMode] = useState(false);
  const [sending, setSending] = useState(false);
  const [fileBusy, setFileBusy] = useState(false);
  const [pending, setPending] = useState<PendingAction | null>(null);

  const selectAgent = useCallback((agent: WorkspaceRecord, how: "click" | "change") => {
    const soulPath = agentText(agent, "soulPath");
    setSelectedAgentId(agent.id);
    setPath(soulPath);
    setContent("");
    setFileStatus(soulPath ? "Default file path configured." : how === "click" ? "Choose a file path." : "Choose a file path to load or save.");
  }, []);

  // A name chosen by the last save is selected once the snapshot holding it arrives.
  const selectByName = useRef<string | null>(null);
  useEffect(() => {
    if (agents.length === 0) {
      setSelectedAgentId(null);
      setPath("");
      setContent("");
      setFileStatus("Add an agent runtime to inspect files.");
      return;
    }
    const wanted = selectByName.current;
    if (wanted !== null) {
      selectByName.current = null;
      const named = agents.find((agent) => agent.name === wanted);
      if (named) {
        if (named.id !== selectedAgentId) selectAgent(named, "change");
        return;
      }
    }
    if (selectedAgentId !== null && !agents.some((agent) => agent.id === selectedAgentId)) selectAgent(agents[0], "change");
  }, [agents, selectedAgentId, selectAgent]);

  const selectedAgent = agents.find((agent) => agent.id === selectedAgentId) ?? null;

  const saveAgent = async (event: FormEvent) => {
    event.preventDefault();
    setSavingAgent(true);
    onError(null);
    try {
      const next = await commands.saveAgent(agentInputFromForm(form));
      selectByName.current = form.name.trim();
      onSnapshot(next);
      onNotice(`Agent saved: ${form.name.trim()}.`);
      setForm(emptyAgentForm);
    } catch (rejection) {
      onError(errorText(rejection));
    } finally {
      setSavingAgent(false);
    }
  };

  const loadFile = async () => {
    if (!selectedAgent) return;
    if (!path.trim()) {
      setContent("");
      setFileStatus("Choose a file path before loading.");
      return;
    }
    setFileBusy(true);
    onError(null);
    try {
      const file = await commands.readAgentFile(selectedAgent.id, path);
      setContent(file.content);
      setPath(file.path);
      setFileStatus(`Loaded ${file.path} from ${file.source}.`);
    } catch (rejection) {
      onError(errorText(rejection));
    } finally {
      setFileBusy(false);
    }
  };

  const confirmSave = async (agent: WorkspaceRecord) => {
    if (!path.trim()) {
      setFileStatus("Choose a file path before saving.");
      setPending(null);
      return;
    }
    setFileBusy(true);
    onError(null);
    try {
      onSnapshot(await commands.saveAgentFile(agent.id, path, content));
      setFileStatus(`Saved ${path}.`);
      setPending(null);
    } catch (rejection) {
      onError(errorText(rejection));
    } finally {
      setFileBusy(false);
    }
  };

  const confirmSend = async (agent: WorkspaceRecord) => {
    setSending(true);
    onError(null);
    try {
      const host = machines.find((machine) => machine.id === agentText(agent, "hostId"));
      setPending(null);
      const acknowledged = await ensureDispatchAcknowledged([
        agentMessageTarget({ name: host?.name, sshHost: typeof host?.sshHost === "string" ? host.sshHost : null }),
      ]);
      if (!acknowledged) return;
      onSnapshot(await commands.sendAgentMessage(agent.id, message, adminMode));
      setMessage("");
      setAdminMode(false);
    } catch (rejection) {
      onError(errorText(rejection));
    } finally {
      setSending(false);
    }
  };

  const confirm = () => {
    if (!pending) return;
    if (pending.kind === "save") void confirmSave(pending.agent);
    else void confirmSend(pending.agent);
  };

  const hostSurveyBody = () => {
    if (!selectedHost) {
      return surveyBusy ? (
        <EmptyState icon={Search} title="Checking known machines" body="ORVEL Core is loading this computer and every known SSH host." />
      ) : (
        <EmptyState icon={Search} title="No machines available" body="Add a machine in Operations → Systems, or add an SSH runtime host from Coding, then scan again." />
      );
    }
    const checkedAgo = checkedAgoText(selectedHost);
    const age = checkedAgo ? <p className="runtimes-checked-ago">{checkedAgo}</p> : null;
    if (!selectedHost.reachable) {
      const advice = unreachableAdvice(selectedHost);
      return (
        <div className="runtimes-unreachable" role="status">
          {age}
          <strong>{selectedHost.label} is unreachable</strong>
          <p>
            {advice.detail}
            {" Check the connection with "}
            <code>`{advice.command}`</code>
            {", then scan again."}
          </p>
        </div>
      );
    }
    if ((selectedHost.connections ?? []).length === 0) {
      return (
        <EmptyState
          icon={Search}
          title="No runtime report returned"
          body={`${selectedHost.label} answered, but no runtime status was returned. Scan again after checking the host shell.`}
        />
      );
    }
    return (
      <>
        {age}
        <ul className="runtimes-connections">
          {selectedHost.connections.map((connection) => (
            <ConnectionRow key={connection.runtime} connection={connection} />
          ))}
        </ul>
      </>
    );
  };

  const sendDisabled = !selectedAgent || !agentText(selectedAgent, "messageCommand") || !message.trim() || sending;

  return (
    <section className="runtimes-screen" aria-label="Runtimes">
      <p className="runtimes-subtitle">Find runtimes, register hands, and put them to work.</p>
      <div className="runtimes-layout">
        <div className="runtimes-main">
          <section className="panel runtimes-discover" aria-label="Discover ORVEL Core Runtimes">
            <PanelHeader title="Discover ORVEL Core Runtimes" icon={Search} />
            <div className="runtimes-discover-row">
              <label className="field-label">
                Machine
                <select value={selectedHostId} onChange={(event) => setSelectedHostId(event.target.value)}>
                  <HostChoices hosts={hosts} />
                </select>
              </label>
              <button type="button" className="primary-button" disabled={!selectedHost || surveyBusy} onClick={() => void searchMachine()}>
                {surveyBusy ? "Scanning…" : "Search Machine"}
              </button>
            </div>
            {surveyFailure ? (
              <div className="runtimes-failure" role="alert">
                <strong>Runtime survey failed</strong>
                <p>{surveyFailureText}</p>
                {listFromLastSurvey && hosts.length > 0 ? <p>{lastSurveyListText}</p> : null}
                <details>
                  <summary>Technical details</summary>
                  <pre>{surveyFailure.detail}</pre>
                </details>
              </div>
            ) : null}
            <SurveyProgressLists asking={progress.asking} notReached={notReached} />
            {hostSurveyBody()}
          </section>

          <section className="panel runtimes-registry" aria-label="Runtime Registry">
            <PanelHeader title="Runtime Registry" icon={Boxes} />
            {registry.length === 0 ? (
              surveyBusy ? (
                <EmptyState icon={Boxes} title="Building runtime registry" body="ORVEL Core is checking installed, sign-in, and adapter availability." />
              ) : (
                <EmptyState icon={Boxes} title="No runtime survey available" body="Search a known machine to populate the registry with honest availability." />
              )
            ) : (
              <div className="runtimes-cards">
                {registry.map(({ key: entryKey, host, connection }) => (
                  <RegistryCard key={entryKey} host={host} connection={connection} />
                ))}
              </div>
            )}
          </section>

          <section className="panel runtimes-agents" aria-label="Agent Runtime Capabilities">
            <PanelHeader title="Agent Runtime Capabilities" icon={Cpu} />
            {agents.length === 0 ? (
              <EmptyState
                icon={Cpu}
                title="No agent runtime capabilities configured"
                body="Discovered compute stays available to ORVEL Core before a runtime capability is attached to an agent."
              />
            ) : (
              <div className="runtimes-cards">
                {agents.map((agent) => (
                  <AgentCard key={agent.id} agent={agent} selected={agent.id === selectedAgentId} onSelect={selectAgent} />
                ))}
              </div>
            )}
          </section>

          <section className="panel runtimes-workbench" aria-label="Runtime Workbench">
            <PanelHeader title="Runtime Workbench" icon={FileText} />
            {!selectedAgent ? (
              <EmptyState
                icon={FileText}
                title="No agent runtime capability selected"
                body="Discovered compute is listed above. Select an agent runtime capability to open its file and message workbench."
              />
            ) : (
              <div className="runtimes-bench">
                <div className="runtimes-bench-head">
                  <strong>{selectedAgent.name}</strong>
                  <span>{agentText(selectedAgent, "runtime")}</span>
                  <StatusBadge status={selectedAgent.status} />
                </div>
                <dl className="runtimes-facts">
                  <dt>Risk</dt>
                  <dd>{agentText(selectedAgent, "risk") || "not configured"}</dd>
                  <dt>Default File</dt>
                  <dd>{agentText(selectedAgent, "soulPath") || "not configured"}</dd>
                  <dt>Working Dir</dt>
                  <dd>{agentText(selectedAgent, "workingDirectory") || "not configured"}</dd>
                  <dt>Message Cmd</dt>
                  <dd>{agentText(selectedAgent, "messageCommand") || "not configured"}</dd>
                </dl>
                <div className="runtimes-file-row">
                  <label className="field-label">
                    File Path
                    <input value={path} onChange={(event) => setPath(event.target.value)} />
                  </label>
                  <button type="button" className="ghost-button" disabled={fileBusy} onClick={() => void loadFile()}>
                    Load File
                  </button>
                  <button type="button" className="ghost-button" disabled={fileBusy} onClick={() => setPending({ kind: "save", agent: selectedAgent })}>
                    Save File
                  </button>
                </div>
                <p className="runtimes-file-status" role="status">
                  {fileStatus}
                </p>
                <textarea
                  aria-label="File content"
                  className="runtimes-editor"
                  placeholder="Load or write file content here."
                  spellCheck={false}
                  value={content}
                  onChange={(event) => setContent(event.target.value)}
                />
                <label className="field-label">
                  Message runtime
                  <textarea placeholder="Message to send through this agent's configured runtime command." value={message} onChange={(event) => setMessage(event.target.value)} />
                </label>
                <label className="runtimes-check">
                  <input type="checkbox" checked={adminMode} onChange={(event) => setAdminMode(event.target.checked)} />
                  Use Admin Mode for this command
                </label>
                <button type="button" className="primary-button" disabled={sendDisabled} onClick={() => setPending({ kind: "send", agent: selectedAgent })}>
                  <Send size={16} aria-hidden="true" /> Send Message
                </button>
              </div>
            )}
          </section>
        </div>

        <aside className="runtimes-rail">
          <section className="panel runtimes-primary" aria-label="Primary Runtime">
            <PanelHeader title="Primary Runtime" />
            {primary.runtime ? <RuntimeEmblemImage runtime={primary.runtime} size={44} /> : <img className="runtimes-mark" src="/orvel-os-mark.png" alt="" aria-hidden="true" width={44} height={44} />}
            <strong className="runtimes-primary-heading">{primary.heading}</strong>
            <p>{primary.detail}</p>
            <dl className="runtimes-facts">
              <dt>Title</dt>
              <dd>{primary.title}</dd>
              <dt>Architecture</dt>
              <dd>{primary.architecture}</dd>
              <dt>Status</dt>
              <dd>{primary.status}</dd>
            </dl>
            <div className="runtimes-primary-actions">
              <button type="button" className="ghost-button" disabled={!selectedHost || surveyBusy} onClick={() => void searchMachine()}>
                Scan again
              </button>
              <button type="button" className="ghost-button" onClick={onOpenSettings}>
                ORVEL Core
              </button>
            </div>
            <p className="runtimes-note">Discovered means ORVEL can see the runtime. Attached means a permissioned workflow has selected it. Availability never implies attachment.</p>
          </section>

          <form className="panel runtimes-attach" aria-label="Attach runtime capability" onSubmit={(event) => void saveAgent(event)}>
            <PanelHeader title="Attach runtime capability" />
            <label className="field-label">
              Name
              <input required value={form.name} onChange={(event) => setForm({ ...form, name: event.target.value })} />
            </label>
            <label className="field-label">
              Runtime
              <select value={form.runtime} onChange={(event) => setForm({ ...form, runtime: event.target.value })}>
                {runtimeChoices.map((choice) => (
                  <option key={choice}>{choice}</option>
                ))}
              </select>
            </label>
            <label className="field-label">
              Host
              <select value={form.hostId} onChange={(event) => setForm({ ...form, hostId: event.target.value })}>
                <option value="">Unassigned</option>
                <MachineChoices machines={machines} />
              </select>
            </label>
            <label className="field-label">
              Role
              <input required value={form.role} onChange={(event) => setForm({ ...form, role: event.target.value })} />
            </label>
            <label className="field-label">
              Default File
              <input value={form.soulPath} onChange={(event) => setForm({ ...form, soulPath: event.target.value })} />
            </label>
            <label className="field-label">
              Working Dir
              <input value={form.workingDirectory} onChange={(event) => setForm({ ...form, workingDirectory: event.target.value })} />
            </label>
            <label className="field-label">
              Message Command
              <input value={form.messageCommand} onChange={(event) => setForm({ ...form, messageCommand: event.target.value })} />
            </label>
            <label className="field-label">
              Risk
              <select value={form.risk} onChange={(event) => setForm({ ...form, risk: event.target.value })}>
                {riskChoices.map((choice) => (
                  <option key={choice}>{choice}</option>
                ))}
              </select>
            </label>
            <button type="submit" className="primary-button" disabled={savingAgent}>
              Save Runtime
            </button>
          </form>
        </aside>
      </div>

      <Modal open={pending !== null} title={pending?.kind === "save" ? "Save file?" : "Send message to agent?"} onClose={() => setPending(null)} width="sm">
        {pending ? (
          <div className="runtimes-confirm">
            <p className="runtimes-eyebrow">Confirm Runtime Action</p>
            <dl className="runtimes-facts">
              {confirmRows(pending.agent, pending.kind, adminMode).map(([label, value]) => (
                <div key={label} className="runtimes-fact">
                  <dt>{label}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
            </dl>
            <div className="runtimes-primary-actions">
              <button type="button" className="ghost-button" onClick={() => setPending(null)}>
                Cancel
              </button>
              <button type="button" className="primary-button" disabled={fileBusy || sending} onClick={confirm}>
                Confirm
              </button>
            </div>
          </div>
        ) : null}
      </Modal>
    </section>
  );
}
