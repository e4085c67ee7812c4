import type { ProgressReply, ProgressTeam } from "./progressReader";

// What the progress worker answers, one event's text at a time. Every event carries the whole
// Teams state and the page already holds most of it: a team is matched by its id to the one the
// reply before sent, and goes back as its number alone when nothing in it changed, or as the texts
// of its changed members only (most events move one team's run and every team's time), which the
// page parses a team at a time between its other work (copying parsed objects to the page would
// take longer than that). A team it cannot match goes as its whole text.
export function progressReplier(): (message: { seq: number; text: string }) => ProgressReply {
  // The teams of the last reply: each parsed team by its number, and the number by team id.
  let known = new Map<number, Record<string, unknown>>();
  let byId = new Map<string, number>();
  let nextKey = 1;
  return ({ seq, text }) => {
    try {
      const payload = (JSON.parse(text)?.payload ?? {}) as Record<string, unknown>;
      const state = payload.teamsState as Record<string, unknown> | null | undefined;
      if (!state || typeof state !== "object" || !Array.isArray(state.teams)) return { seq, payload, teams: null };
      const keptTeams = new Map<number, Record<string, unknown>>();
      const keptIds = new Map<string, number>();
      const teams = (state.teams as unknown[]).map((team): ProgressTeam => {
        const id = isRecord(team) && typeof team.teamId === "string" ? team.teamId : null;
        const baseKey = id === null ? undefined : byId.get(id);
        const base = baseKey === undefined ? undefined : known.get(baseKey);
        let entry: ProgressTeam;
        if (isRecord(team) && base && baseKey !== undefined) {
          const members: Record<string, string> = {};
          let changed = false;
          for (const name of Object.keys(team))
            if (!Object.hasOwn(base, name) || !sameJson(base[name], team[name])) {
              members[name] = JSON.stringify(team[name]);
              changed = true;
            }
          const removed = Object.keys(base).filter((name) => !Object.hasOwn(team, name));
          if (!changed && removed.length === 0) {
            keptTeams.set(baseKey, base);
            entry = { key: baseKey };
          } else {
            entry = { key: nextKey++, base: baseKey, members, ...(removed.length ? { removed } : {}) };
            keptTeams.set(entry.key, team);
          }
        } else {
          entry = { key: nextKey++, text: JSON.stringify(team) };
          if (isRecord(team)) keptTeams.set(entry.key, team);
        }
        if (id !== null) keptIds.set(id, entry.key);
        return entry;
      });
      // The page keeps the teams of this reply only, and so does this side.
      known = keptTeams;
      byId = keptIds;
      return { seq, payload: { ...payload, teamsState: { ...state, teams: [] } }, teams };
    } catch (error) {
      return { seq, error: String(error) };
    }
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Whether two parsed JSON values say the same, members in any order.
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let index = 0; index < a.length; index += 1) if (!sameJson(a[index], b[index])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const names = Object.keys(left);
  if (names.length !== Object.keys(right).length) return false;
  for (const name of names) if (!Object.hasOwn(right, name) || !sameJson(left[name], right[name])) return false;
  return true;
}

// The numbers the worker gives the events it answers, in the order the core sent them. While its
// own stream opens, texts the page handed over may still reach it after that stream's first event,
// though the core sent them before it (once the stream is open the page gets no more of them): such
// a text takes the number of the newest event, so the page never shows it over a newer one. A
// stream lost or opened again leaves the events to the page's stream until it brings one.
export function progressNumbering() {
  let numbered = 0;
  let streaming = false;
  return {
    handed(seq?: number): number {
      if (streaming) return numbered;
      numbered = Math.max(numbered, seq ?? numbered + 1);
      return numbered;
    },
    streamed(): number {
      streaming = true;
      return ++numbered;
    },
    restarted(): void {
      streaming = false;
    },
  };
}
