import type { ProgressReply } from "./progressReader";

// What the progress worker answers, one event's text at a time. Every event carries the whole
// Teams state; the page already holds most of its teams, so a team whose text was sent before goes
// back as its number alone, and a changed one as its own text, which the page parses a team at
// a time between its other work (copying parsed objects to the page would take longer than that).
export function progressReplier(): (message: { seq: number; text: string }) => ProgressReply {
  let known = new Map<string, number>();
  let nextKey = 1;
  return ({ seq, text }) => {
    try {
      const payload = (JSON.parse(text)?.payload ?? {}) as Record<string, unknown>;
      const state = payload.teamsState as Record<string, unknown> | null | undefined;
      if (!state || typeof state !== "object" || !Array.isArray(state.teams)) return { seq, payload, teams: null };
      const seen = new Map<string, number>();
      const teams = (state.teams as unknown[]).map((team) => {
        const teamText = JSON.stringify(team);
        const key = seen.get(teamText) ?? known.get(teamText);
        if (key !== undefined) {
          seen.set(teamText, key);
          return { key };
        }
        const fresh = nextKey++;
        seen.set(teamText, fresh);
        return { key: fresh, text: teamText };
      });
      // The page keeps the teams of this reply only, and so does this side.
      known = seen;
      return { seq, payload: { ...payload, teamsState: { ...state, teams: [] } }, teams };
    } catch (error) {
      return { seq, error: String(error) };
    }
  };
}
