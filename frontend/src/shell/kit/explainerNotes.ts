export interface ExplainerNote {
  title: string;
  lede: string;
  body: string[];
  points?: { label: string; detail: string }[];
}

export const explainerNotes: Record<string, ExplainerNote> = {
  "ORVEL Core and native lane providers": {
    title: "ORVEL Core and native lane providers",
    lede: "ORVEL Core is the app-level compute connection for native agents, and you choose which model sits behind it.",
    body: [
      "Every native lane (ORVEL Node, Overwatch and the agents you build here) asks ORVEL Core for model time unless you tell it otherwise.",
      "Change the provider once and every lane that follows ORVEL Core moves with it, without touching each one.",
    ],
    points: [
      { label: "One decision", detail: "Set the provider once; the lanes that follow ORVEL Core pick it up." },
      { label: "Pin when you need to", detail: "A lane can be pinned to its own vendor when it needs steadiness." },
      { label: "No lock-in", detail: "Swap the provider or the account whenever you like; nothing else changes." },
    ],
  },
  "ORVEL Node provider selection": {
    title: "ORVEL Node provider selection",
    lede: "ORVEL Node is the part of ORVEL that other agents can reach — and you decide what powers it.",
    body: [
      "Agents you hand a key to talk to ORVEL Node, and ORVEL Node answers them with the model you pick here.",
      "By default it follows ORVEL Core, so one change in Settings moves both.",
    ],
    points: [
      { label: "Follows ORVEL Core", detail: "Without a pin it uses the same provider as ORVEL Core." },
      { label: "Pin to a vendor", detail: "Pin it when outside agents need one model that does not move." },
      { label: "Reachable by agents", detail: "Only agents holding one of your Agent Keys can reach it." },
    ],
  },
  "Overwatch provider selection": {
    title: "Overwatch provider selection",
    lede: "Overwatch is the agent that watches your machines and your work so you do not have to.",
    body: [
      "Overwatch reads status, notices when work is blocked or finished, and tells you where it matters.",
      "It follows ORVEL Core unless you pin it, which keeps its judgement steady across provider changes.",
    ],
    points: [
      { label: "Always watching", detail: "It keeps an eye on machines and long work while you are elsewhere." },
      { label: "Follows ORVEL Core", detail: "It uses the ORVEL Core provider unless pinned." },
      { label: "Pin for steadiness", detail: "Pin it when you want its reports to read the same every day." },
    ],
  },
  "ORVEL OS safety and receipts": {
    title: "Safety and receipts",
    lede: "Nothing changes on your machine without showing you what it will touch first.",
    body: [
      "Every action declares its target and its access before it runs, so you can stop it before anything happens.",
      "Afterwards a receipt records what ran, where and with what result, so you can check it later.",
    ],
    points: [
      { label: "Declared up front", detail: "Targets and access are shown before the action runs." },
      { label: "Proof after", detail: "Each run leaves a receipt with its result." },
      { label: "Review before changes", detail: "Changes wait for your approval where they matter." },
    ],
  },
  "Start fresh and wipe everything": {
    title: "Starting fresh",
    lede: "A clean slate on this computer, with a backup taken before anything is cleared.",
    body: [
      "Start fresh clears the local workspace and keeps a backup, so a mistake costs you nothing.",
      "Wipe everything goes further and removes every local trace of ORVEL OS from this computer.",
    ],
    points: [
      { label: "Backup first", detail: "A backup is written before anything is removed." },
      { label: "Local only", detail: "Your account and your phone are left as they are." },
      { label: "Reversible", detail: "Restore the backup to get back where you were." },
    ],
  },
  "Reconnect account and Sign Out data handling": {
    title: "Reconnect and Sign Out",
    lede: "Your account is what unlocks ORVEL OS, and both of these are safe to use.",
    body: [
      "Reconnect signs you in again when the session has lapsed, keeping everything on this computer, your AI provider's key included.",
      "Sign Out closes the session and removes the account's AI provider connection and its key from this computer; the rest of your local data stays and is there when you sign back in.",
    ],
    points: [
      { label: "Reconnect", detail: "Renews the session without touching your data." },
      { label: "Sign Out", detail: "Ends the session on this computer and removes the provider key: enter it again after you sign back in." },
      { label: "Your data stays", detail: "Memory, workspace files and phone data are kept by both." },
    ],
  },
  "Vault security, trusted devices, and protected provider metadata": {
    title: "How the Vault protects your keys",
    lede: "Provider keys live in this computer's secure credential store — not in a config file, and not in our database.",
    body: [
      "The Vault keeps only names and status on screen; the secret itself stays with the operating system.",
      "When the credential store is not available, the Vault refuses to save rather than store a key in the open.",
    ],
    points: [
      { label: "OS-protected", detail: "Secrets sit in the system credential store." },
      { label: "Metadata only on screen", detail: "You see names and status, never the key." },
      { label: "Fails closed", detail: "Without a safe store, nothing is saved." },
    ],
  },
  "adding and protecting provider keys in ORVEL Vault": {
    title: "Adding a provider key",
    lede: "Bring your own key and ORVEL will use it directly — your account with the provider, your rate, your control.",
    body: [
      "Paste the key once; ORVEL stores it in the credential store and uses it for the lanes you choose.",
      "You can add several and set the order in which they are tried.",
    ],
    points: [
      { label: "Your account, your rate", detail: "Calls are billed to your provider account." },
      { label: "Fallback order", detail: "When one key fails the next one is tried." },
      { label: "Revoke anytime", detail: "Remove a key and it is gone from this computer." },
    ],
  },
  "using Agent Keys for bounded external access to ORVEL Node": {
    title: "Agent Keys",
    lede: "Hand one trusted agent bounded access to your ORVEL Node — and take it back whenever you like.",
    body: [
      "Each Agent Key belongs to one agent and opens only the parts of ORVEL Node you allow.",
      "The key is shown once when it is made; after that only its name and status remain visible.",
    ],
    points: [
      { label: "One key, one agent", detail: "Keys are never shared between agents." },
      { label: "Shown once", detail: "Copy it when it appears; it is not shown again." },
      { label: "Bounded", detail: "A key reaches only what its scope allows." },
    ],
  },
  "creating your first ORVEL automation": {
    title: "Your first automation",
    lede: "Work you keep doing by hand is work ORVEL can do on a schedule.",
    body: [
      "Pick what should happen and when; ORVEL runs it at that time and writes down what it did.",
      "Start small, read the first receipts, then let it run.",
    ],
    points: [
      { label: "Pick a repeat", detail: "Daily, weekly or your own rule." },
      { label: "Give it a time", detail: "Runs follow this computer's local time." },
      { label: "Read the receipt", detail: "Every run leaves proof of what it did." },
    ],
  },
  "how ORVEL automations, approvals, and schedules work": {
    title: "Automations, approvals and schedules",
    lede: "Scheduled work that shows its hand before it runs and its receipts after.",
    body: [
      "Each automation names its target and its access, and waits for approval where the action needs one.",
      "Schedules use your local time; a missed run is caught up once, not many times over.",
    ],
    points: [
      { label: "Target and access shown", detail: "You see what it will touch before it is saved." },
      { label: "Approval where it matters", detail: "Risky steps wait for you." },
      { label: "Local time", detail: "Times follow this computer's clock." },
    ],
  },
  "local and synced agent rosters": {
    title: "Local team and synced agents",
    lede: "Two rosters, kept apart on purpose, so you always know where an agent is actually running.",
    body: [
      "The local team runs on this computer; synced agents come from your phone and run where they live.",
      "Each is labelled by where it runs, so a name never hides a location.",
    ],
    points: [
      { label: "Local team", detail: "Agents running on this computer." },
      { label: "Synced from mobile", detail: "Agents that live on your phone." },
      { label: "Named, not coloured", detail: "Where an agent runs is written, not hinted." },
    ],
  },
  "setting up a reusable ORVEL skill": {
    title: "Setting up a skill",
    lede: "A skill is a capability you teach once and reuse forever, with a runtime, a boundary, and proof.",
    body: [
      "Choose the runtime that will do the work, the boundary it must stay inside and the proof it must return.",
      "Run its test once; after that any agent allowed to use it can call it.",
    ],
    points: [
      { label: "Bounded by design", detail: "A skill states what it may touch." },
      { label: "Proved before trusted", detail: "Its test must pass before it is used." },
      { label: "Reusable", detail: "Teach it once, call it from anywhere." },
    ],
  },
  "skills, runtimes, access boundaries, and proof": {
    title: "Skills, runtimes and proof",
    lede: "Reusable capabilities, each tied to a runtime that executes it and a boundary it cannot cross.",
    body: [
      "A skill says what to do, a runtime does it, and the boundary says where it may reach.",
      "Every run returns proof, so you can tell what happened without watching it.",
    ],
    points: [
      { label: "Skill", detail: "The reusable instruction and its inputs." },
      { label: "Runtime", detail: "The agent runtime that carries it out." },
      { label: "Proof", detail: "What the run must hand back." },
    ],
  },
  "Ombrel member pairing": {
    title: "Pairing your team to Ombrel",
    lede: "Put the agents you actually talk to on your phone, one at a time or all at once.",
    body: [
      "Pair a member and it shows up in Ombrel on your phone, ready to message.",
      "Unpair it and it leaves the phone again; nothing on this computer changes.",
    ],
    points: [
      { label: "One at a time", detail: "Pick exactly who goes to the phone." },
      { label: "Pair all", detail: "Or send the whole team at once." },
      { label: "Reversible", detail: "Unpair whenever you like." },
    ],
  },
  "Pinned Ten and Ombrel sync": {
    title: "The Pinned Ten",
    lede: "Ten threads, chosen by you, that follow you onto your phone.",
    body: [
      "Pin up to ten threads and they sync to Ombrel, so the work you care about is always with you.",
      "Reorder them by dragging or with the keyboard; the phone follows the order.",
    ],
    points: [
      { label: "Ten, on purpose", detail: "A short list stays useful." },
      { label: "Drag or keyboard", detail: "Reorder them either way." },
      { label: "Follows you", detail: "The phone shows the same ten." },
    ],
  },
};

export function explainerNoteFor(topic: string): ExplainerNote {
  return (
    explainerNotes[topic] ?? {
      title: topic,
      lede: "Here is the short version, and Pellion can take it further.",
      body: [
        "We have not written a full note for this one yet. Ask below and Pellion will explain it in the context of what you are looking at right now.",
      ],
    }
  );
}

export function explainerSeed(topic: string): string {
  return `User wants info on ${topic}`;
}
