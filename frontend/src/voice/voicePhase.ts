export type VoicePhase =
  | "idle"
  | "idleListening"
  | "wake"
  | "listening"
  | "transcribing"
  | "dispatching"
  | "responding"
  | "speaking"
  | "recovering"
  | "blocked";

export interface VoiceOrbState {
  phase: VoicePhase;
  transcript: string;
  response: string;
  detail: string;
  retryable: boolean;
}

export type VoiceAction =
  | { type: "cancelled" }
  | { type: "blocked"; message: string }
  | { type: "failed"; message: string; retryable: boolean }
  | { type: "idleListen" }
  | { type: "wakeDetected" }
  | { type: "wakeCommand"; text: string }
  | { type: "bargeIn" }
  | { type: "listen" }
  | { type: "recorded" }
  | { type: "transcript"; text: string }
  | { type: "dispatched" }
  // Nothing of the run's reply has come for a while, and then something did.
  | { type: "stalled" }
  | { type: "heard" }
  | { type: "speech"; text: string }
  | { type: "readAloud" }
  | { type: "completed"; text: string }
  | { type: "retrying"; phase: VoicePhase; detail: string }
  | { type: "finished"; continue: boolean; text?: string };

interface PhaseLabels {
  visual: string;
  label: string;
  title: string;
}

export const phaseLabels: Record<VoicePhase, PhaseLabels> = {
  idle: { visual: "idle", label: "Ready", title: "Ready" },
  idleListening: { visual: "idle-listening", label: "Say Quarn", title: "Waiting for Quarn" },
  wake: { visual: "wake", label: "I'm here", title: "Awake" },
  listening: { visual: "mic", label: "Listening", title: "Listening" },
  transcribing: { visual: "thinking", label: "Thinking", title: "Transcribing" },
  dispatching: { visual: "thinking", label: "Thinking", title: "Dispatching" },
  responding: { visual: "thinking", label: "Thinking", title: "Quarn responding" },
  speaking: { visual: "speaking", label: "Speaking", title: "Speaking" },
  recovering: { visual: "recovering", label: "Needs attention", title: "Recovery available" },
  blocked: { visual: "blocked", label: "Blocked", title: "Blocked" },
};

export const initialVoiceOrbState: VoiceOrbState = {
  phase: "idle",
  transcript: "",
  response: "",
  detail: "Ready for a real microphone session.",
  retryable: false,
};

export const runActiveText = "Quarn's real provider run is active.";
// Said while a run's reply has had nothing come of it for a while; a tap on the orb stops it.
export const orbStalledText = "Nothing has come from the AI provider for a while. Tap the orb to stop this reply.";

export function isActivePhase(phase: VoicePhase): boolean {
  return phase !== "idle" && phase !== "idleListening" && phase !== "blocked" && phase !== "recovering";
}

const listenFrom: ReadonlySet<VoicePhase> = new Set(["idle", "idleListening", "wake", "recovering", "blocked"]);

export function voiceOrbReducer(state: VoiceOrbState, action: VoiceAction): VoiceOrbState {
  const move = (from: boolean, next: Partial<VoiceOrbState>): VoiceOrbState => (from ? { ...state, ...next } : state);
  switch (action.type) {
    case "cancelled":
      return initialVoiceOrbState;
    case "blocked":
      return { ...state, phase: "blocked", detail: action.message, retryable: false };
    case "failed":
      return { ...state, phase: action.retryable ? "recovering" : "blocked", detail: action.message, retryable: action.retryable };
    case "idleListen":
      return move(state.phase === "idle", { phase: "idleListening", detail: "Listening locally for Quarn. No audio leaves this device." });
    case "wakeDetected":
      return move(state.phase === "idleListening", { phase: "wake", detail: "Quarn heard his name." });
    case "wakeCommand":
      return move(state.phase === "wake", { phase: "dispatching", transcript: action.text, detail: "The local wake command is being accepted by Quarn." });
    case "bargeIn":
      return move(state.phase === "speaking", { phase: "listening", detail: "Quarn stopped speaking and is listening." });
    case "listen":
      return move(listenFrom.has(state.phase), { phase: "listening", retryable: false, detail: "Microphone is recording." });
    case "recorded":
      return move(state.phase === "listening", { phase: "transcribing", detail: "Recorded audio is being transcribed." });
    case "transcript":
      return move(state.phase === "transcribing", { phase: "dispatching", transcript: action.text, detail: "The final transcript is being accepted by Quarn." });
    case "dispatched":
      return move(state.phase === "dispatching", { phase: "responding", detail: runActiveText });
    case "stalled":
      return move(state.phase === "responding" && state.detail === runActiveText, { detail: orbStalledText });
    case "heard":
      return move(state.phase === "responding" && state.detail === orbStalledText, { detail: runActiveText });
    case "speech":
      return move(state.phase === "responding", { phase: "speaking", response: action.text, detail: "Quarn's selected voice is playing through the selected output." });
    case "readAloud":
      return move(state.phase === "idle" && state.response !== "", { phase: "responding", detail: "Generating read-aloud audio." });
    case "completed":
      return move(state.phase === "responding", { phase: "idle", response: action.text, retryable: false, detail: "Quarn's reply is complete. Read aloud remains available." });
    case "retrying":
      return move(state.phase === "recovering", { phase: action.phase, retryable: false, detail: action.detail });
    case "finished":
      return move(state.phase === "speaking", {
        phase: action.continue ? "listening" : "idle",
        response: action.text ?? state.response,
        detail: action.continue ? "Microphone is recording the next turn." : "Voice turn completed.",
      });
  }
}
