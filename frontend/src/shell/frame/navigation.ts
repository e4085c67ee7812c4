import {
  Activity,
  BadgeCheck,
  BrainCircuit,
  Cpu,
  Database,
  Files,
  Folder,
  House,
  KeyRound,
  LayoutDashboard,
  MessageSquare,
  Network,
  Settings,
  Smartphone,
  SquareTerminal,
  UsersRound,
  Workflow,
  type LucideIcon,
} from "lucide-react";

export const navigationKeys = [
  "Pellion", "Messages", "Teams", "Coding", "Memory",
  "Home", "Projects", "Files", "Dashboards",
  "Agents", "Stack", "Skills", "Actions",
  "Activity", "Receipts", "Vault", "Sync", "Settings",
] as const;

export type NavigationKey = (typeof navigationKeys)[number];

export interface NavigationItem {
  key: NavigationKey;
  label: string;
  icon: LucideIcon | "pellion";
}

export interface NavigationGroup {
  label: string;
  items: NavigationItem[];
}

export const navigationGroups: readonly NavigationGroup[] = [
  {
    label: "Communicate",
    items: [
      { key: "Pellion", label: "Pellion", icon: "pellion" },
      { key: "Messages", label: "Messages", icon: MessageSquare },
      { key: "Teams", label: "Teams", icon: UsersRound },
      { key: "Coding", label: "Coding", icon: SquareTerminal },
      { key: "Memory", label: "Memory", icon: Database },
    ],
  },
  {
    label: "Workspace",
    items: [
      { key: "Home", label: "Overview", icon: House },
      { key: "Projects", label: "Projects", icon: Folder },
      { key: "Files", label: "Files & Folvane", icon: Files },
      { key: "Dashboards", label: "Dashboards", icon: LayoutDashboard },
    ],
  },
  {
    label: "Operations",
    items: [
      { key: "Agents", label: "Runtimes", icon: Cpu },
      { key: "Stack", label: "Systems", icon: Network },
      { key: "Skills", label: "Skills", icon: BrainCircuit },
      { key: "Actions", label: "Automations", icon: Workflow },
    ],
  },
  {
    label: "System",
    items: [
      { key: "Activity", label: "Timeline", icon: Activity },
      { key: "Receipts", label: "Proof", icon: BadgeCheck },
      { key: "Vault", label: "Vault", icon: KeyRound },
      { key: "Sync", label: "Ombrel", icon: Smartphone },
      { key: "Settings", label: "Settings", icon: Settings },
    ],
  },
];

const pageTitles: Record<NavigationKey, { eyebrow: string; title: string }> = {
  Home: { eyebrow: "Local command room", title: "Overview" },
  Pellion: { eyebrow: "P.E.L.L.I.O.N.", title: "Pellion" },
  Coding: { eyebrow: "P.E.L.L.I.O.N.", title: "Coding" },
  Teams: { eyebrow: "Watchable delegation", title: "Teams" },
  Stack: { eyebrow: "Infrastructure", title: "Systems" },
  Agents: { eyebrow: "Runtime work", title: "Runtimes" },
  Messages: { eyebrow: "Switchboard", title: "Messages" },
  Dashboards: { eyebrow: "Control surfaces", title: "Dashboards" },
  Memory: { eyebrow: "Context", title: "Memory" },
  Projects: { eyebrow: "Work", title: "Projects" },
  Skills: { eyebrow: "Skills", title: "Skills" },
  Actions: { eyebrow: "Automation", title: "Automations" },
  Files: { eyebrow: "Workspace", title: "Files & Folvane" },
  Vault: { eyebrow: "Protected state", title: "Vault" },
  Receipts: { eyebrow: "Proof", title: "Proof" },
  Sync: { eyebrow: "Connection", title: "Ombrel" },
  Settings: { eyebrow: "Configuration", title: "Settings" },
  Activity: { eyebrow: "Timeline", title: "Timeline" },
};

export function pageTitle(key: string): { eyebrow: string; title: string } {
  return (pageTitles as Record<string, { eyebrow: string; title: string }>)[key] ?? { eyebrow: "ORVEL OS", title: key };
}

export function isNavigationKey(value: unknown): value is NavigationKey {
  return typeof value === "string" && (navigationKeys as readonly string[]).includes(value);
}

export const keptMountedKeys: ReadonlySet<NavigationKey> = new Set(["Messages", "Dashboards", "Vault", "Sync"]);

export const lastViewKey = "orvel_last_view";
export const navCollapsedKey = "orvel_nav_collapsed";

export function unreadBadgeText(count: number): string {
  return count > 99 ? "99+" : String(count);
}

export interface StandaloneCodingRequest {
  sessionId: string;
}

export function standaloneCodingRequest(search: string): StandaloneCodingRequest | null {
  const query = new URLSearchParams(search);
  if (query.get("orvel-window") !== "coding") return null;
  const sessionId = (query.get("session") ?? "").trim();
  return sessionId ? { sessionId } : null;
}
