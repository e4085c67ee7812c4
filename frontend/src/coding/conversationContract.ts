import type {
  PellionModel,
  PellionRuntimeHostSurvey,
  PellionStatus,
  PellionUsageEntry,
} from "../shell/commands/pellionCommands";
import type { PellionSession, PellionTransport } from "../pellion/transport";

// What the coding screen's frame hands to the transcript and composer of the selected session. The frame mounts one
// conversation per selected session (keyed by its id), so a new selection starts from empty state.
export interface CodingConversationProps {
  transport: PellionTransport;
  session: PellionSession | null;
  status: PellionStatus;
  // The surveyed runtime hosts; null before the first survey.
  hosts: PellionRuntimeHostSurvey[] | null;
  models: PellionModel[];
  // null while usage is being checked.
  usage: PellionUsageEntry[] | null;
  active: boolean;
  inShell: boolean;
  // True while the new-session dialog creates a session; submissions wait for it.
  creatingSession: boolean;
  // The draft to start from: text typed before any session was selected.
  initialDraft?: string;
  // Status and session list again.
  onRefresh(): Promise<void>;
  onOpenNewSession(): void;
  onOpenRuntimes(): void;
  // The frame shows the working chip and header stop button, and reloads usage when work stops.
  onWorkingChange(working: boolean): void;
  // The screen's one error line and notice line.
  onError(message: string | null): void;
  onNotice(message: string | null): void;
}

export interface CodingConversationHandle {
  focusComposer(): void;
  // The composer's text as it stands.
  draft(): string;
  // "Start this plan": the plan body becomes the draft and the next submission is that plan's work order.
  startWorkOrder(plan: { id: string; body: string }): void;
}
