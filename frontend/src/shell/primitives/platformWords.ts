// Texts that name the operating system, as they read on the one this app runs on (Linux).
// Every screen passes such a text through `onThisPlatform`, so the wording lives only here.
export const platformSubstitutions: readonly (readonly [string, string])[] = [
  ["Launch at Windows login", "Launch at login"],
  ["Neutral Windows system voice", "Neutral system voice"],
  ["neutral Windows system voice", "neutral system voice"],
  ["Windows system voice", "System voice"],
  ["Use Windows default output", "Use the system default output"],
  ["devices reported by Windows", "devices reported by the system"],
  ["fell back to the Windows default", "fell back to the system default"],
  ["Windows default output is in use", "the system default output is in use"],
  ["Windows/WebView settings", "the system's privacy settings"],
  ["tray and Windows startup", "tray and startup at login"],
  ["Windows login registration", "login registration"],
  ["Windows login launch", "Login launch"],
  ["Windows registration unavailable", "Login registration unavailable"],
  ["Registered with Windows", "Registered to start at login"],
  ["this PC", "this computer"],
];

export function onThisPlatform(text: string): string {
  let shown = text;
  for (const [written, spoken] of platformSubstitutions) shown = shown.split(written).join(spoken);
  return shown;
}
