import type { UserProfile } from "../shell/commands/userProfileCommands";

export function userProfileName(profile: Pick<UserProfile, "label" | "accountRef">): string {
  return (profile.label ?? "").trim() || (profile.accountRef ?? "").trim() || "New user";
}

// Claimed profiles first; within the same claimed state the most recently active first (text order).
export function orderUserProfiles(profiles: readonly UserProfile[]): UserProfile[] {
  return [...profiles].sort((a, b) => {
    if (Boolean(a.claimed) !== Boolean(b.claimed)) return a.claimed ? -1 : 1;
    const left = a.lastActiveAt ?? "";
    const right = b.lastActiveAt ?? "";
    return left === right ? 0 : left < right ? 1 : -1;
  });
}

export const removeConfirmationWord = "REMOVE";
