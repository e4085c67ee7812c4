// What the core answers an action made while this page showed an account that is no longer the
// one signed in: nothing of it was made.
export const notMadeAnotherAccountLine = "What you did here was not made: another account is signed in now.";
export const notMadeNoAccountLine = "What you did here was not made: no account is signed in now.";

export function isNotMadeForShownAccount(rejection: unknown): rejection is string {
  return rejection === notMadeAnotherAccountLine || rejection === notMadeNoAccountLine;
}
