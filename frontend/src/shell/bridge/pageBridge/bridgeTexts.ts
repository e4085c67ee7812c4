// The page bridge's own words. The page's screens read the same ones from here.

// A poll refused once the page keeps no more of them for the new token.
export const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
// How the user's actions kept behind one that may not have been made are refused, unsent.
export const behindStoppedText =
  "Not made: ORVEL OS stopped during an earlier action, which may not have been done: check it, then do this again.";
// A read made while no app answers here: it changed nothing, so there is nothing to check.
export const awayReadText = "ORVEL OS is not running, so this could not be read: start it again.";
export const unreadableAnswerText = "ORVEL OS shell gave an unreadable answer";
export const browserShellAnsweredText = (status: number) => "ORVEL OS browser shell answered HTTP " + status;
