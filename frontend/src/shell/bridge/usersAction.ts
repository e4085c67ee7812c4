import { shellIpc, type UsersActionTicket } from "./ipc";

// The user's action, taken as they act (in the click's or key's handler, before any await), for
// the command the handler makes later: passed as the option `action`, the command stands in the
// user's order and counts as theirs, whatever the handler awaited first. Outside the shell there
// is nothing to take.
export function takeUsersAction(): UsersActionTicket | undefined {
  return shellIpc()?.takeAction?.();
}
