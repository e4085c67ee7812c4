import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

export interface UserProfile {
  id: string;
  accountRef?: string | null;
  label: string;
  claimed: boolean;
  isActive: boolean;
  lastActiveAt?: string;
}

export function createUserProfileCommands(invoke: InvokeFn = invokeCommand) {
  return {
    listUserProfiles: () => invoke<UserProfile[]>("list_user_profiles"),
    // The front end restarts the application after adding or switching.
    addUserProfile: () => invoke("add_user_profile"),
    switchUserProfile: (profileId: string) => invoke("switch_user_profile", { profileId }),
    // The confirmation reaches the core exactly as typed.
    removeUserProfile: (profileId: string, confirm: string) => invoke<{ label: string }>("remove_user_profile", { input: { profileId, confirm } }),
  };
}

export const userProfileCommands = createUserProfileCommands();
