import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "../../../src/styles/ui.css";
import "../../../src/styles/main.css";
import { DispatchAuthorityHost } from "../../../src/pellion/DispatchAuthoritySheet";
import { pellionPresence, type RuntimeSelection } from "../../../src/pellion/presenceStore";
import { errorText } from "../../../src/shell/bridge/commandBridge";
import { teamsCommands, type TeamsState } from "../../../src/shell/commands/teamsCommands";
import { TeamsOrchestrationPanel } from "../../../src/teams/orchestration/TeamsOrchestrationPanel";
import type { SeatCapability } from "../../../src/teams/orchestration/seatCapacity";
import { normalizeTeamsState, type CapacityReading, type TeamsDocument } from "../../../src/teams/teamsModel";

// Mounts the orchestration panel alone over the real command objects (the test answers them through the fake
// shell), with a board that saves and delegates the way the Teams screen does.
interface Setup {
  capabilities: SeatCapability[];
  readings: CapacityReading[];
  workingDirectory: string;
  judgmentOpen?: boolean;
  selection?: RuntimeSelection;
}

const setup = (window as unknown as { __orchSetup: Setup }).__orchSetup;
if (setup.selection) pellionPresence.setRuntimeSelection(setup.selection);
const theme = new URLSearchParams(window.location.search).get("theme") ?? "orvel-dark";
document.documentElement.setAttribute("data-theme", theme);
document.documentElement.classList.toggle("theme-light", theme.includes("light"));

function Board() {
  const [state, setDocument] = useState<TeamsDocument | null>(null);
  const setState = (next: TeamsState) => setDocument(normalizeTeamsState(next));
  const [error, setError] = useState<string | null>(null);
  const [judgmentOpen, setJudgmentOpen] = useState(Boolean(setup.judgmentOpen));
  useEffect(() => {
    teamsCommands.readTeamsState().then(setState, (failure) => setError(errorText(failure)));
    // The test's stand-in for a progress event: the board adopts a newer document.
    (window as unknown as { __orchAdopt(next: TeamsState): void }).__orchAdopt = setState;
  }, []);
  if (!state) return <p>{error ?? "Loading Teams…"}</p>;
  const team = state.teams[0];
  const save = async (next: TeamsDocument) => {
    setDocument(next);
    try {
      const stored = normalizeTeamsState(await teamsCommands.saveTeamsState(next));
      setDocument(stored);
      return stored;
    } catch (failure) {
      setError(`We could not save this team. Try again. (${errorText(failure)})`);
      return null;
    }
  };
  const delegate = async (tasks: { agentId: string; instruction: string; taskId?: string }[], workingDirectory: string) => {
    try {
      const requests = tasks.map((task) => {
        const seat = team.agents.find((entry) => entry.agentId === task.agentId)!;
        const capability = setup.capabilities.find((entry) => entry.runtimeId === seat.runtimeId)!;
        return {
          teamId: team.teamId,
          agentId: seat.agentId,
          taskId: task.taskId ?? `task.${crypto.randomUUID()}`,
          taskTitle: `${seat.role.title} task`,
          runtimeId: seat.runtimeId,
          runtimeKind: capability.runtimeKind,
          runtimeLabel: seat.runtimeLabel,
          modelId: seat.modelId,
          roleContract: seat.role,
          instruction: task.instruction.trim(),
          workingDirectory: workingDirectory.trim(),
          sshHost: null,
        };
      });
      const stored = await teamsCommands.dispatchTeamTasks(requests);
      setState(stored);
      return requests.map((request) => ({ agentId: request.agentId, taskId: request.taskId }));
    } catch (failure) {
      setError(errorText(failure));
      return null;
    }
  };
  return (
    <>
      <div className="orchestration-actions" style={{ justifyContent: "flex-start", marginBottom: 12 }}>
        <strong style={{ marginRight: "auto" }}>{team.name}</strong>
        <button type="button" className="ghost-button" onClick={() => setJudgmentOpen(true)}>
          Judge completed work
        </button>
      </div>
      {error ? <p role="alert">{error}</p> : null}
      <TeamsOrchestrationPanel
        state={state}
        team={team}
        save={save}
        delegate={delegate}
        workingDirectory={setup.workingDirectory}
        capabilities={setup.capabilities}
        capacityReadings={setup.readings}
        providerAvailable
        judgmentOpen={judgmentOpen}
        onJudgmentClose={() => setJudgmentOpen(false)}
      />
      <DispatchAuthorityHost />
    </>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <main className="panel" style={{ maxWidth: 980, margin: "0 auto" }}>
      <Board />
    </main>
  </StrictMode>,
);
