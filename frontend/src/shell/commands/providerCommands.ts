import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { WorkspaceSnapshot } from "../workspace";

export interface ProviderInput {
  provider: string;
  method: string;
  apiKey?: string;
  label?: string;
  oauthAuthUrl?: string;
  oauthTokenUrl?: string;
  oauthClientId?: string;
  oauthClientSecret?: string;
  // Blank-separated scopes.
  oauthScopes?: string;
  oauthRedirectUri?: string;
}

export interface ProviderOAuthStep {
  state: WorkspaceSnapshot;
  phase: string;
  message?: string;
  retryable?: boolean;
}

export interface XaiDeviceAuthorizationPoll {
  state: WorkspaceSnapshot;
  phase: string;
  message?: string;
  retryAfterSeconds?: number;
}

export interface XaiDeviceAuthorizationStart {
  state: WorkspaceSnapshot;
  device: {
    attemptId: string;
    userCode: string;
    verificationUri: string;
    verificationUriComplete?: string;
    intervalSeconds: number;
  };
}

export interface ProviderVerification {
  ok: boolean;
  message: string;
  modelCount: number;
}

export function createProviderCommands(invoke: InvokeFn = invokeCommand) {
  return {
    saveProviderSetup: (input: ProviderInput) => invoke<WorkspaceSnapshot>("save_provider_setup", { input }),
    skipProviderSetup: () => invoke<WorkspaceSnapshot>("skip_provider_setup"),
    disconnectProvider: () => invoke<WorkspaceSnapshot>("disconnect_provider"),
    refreshProviderRecoveryState: () => invoke<WorkspaceSnapshot>("refresh_provider_recovery_state"),
    verifyQuarnProvider: () => invoke<ProviderVerification>("verify_quarn_provider"),
    openProviderOAuthAuthorization: () => invoke<ProviderOAuthStep>("open_provider_oauth_authorization"),
    pollProviderOAuthCallback: () => invoke<ProviderOAuthStep>("poll_provider_oauth_callback"),
    finalizeProviderOAuthCallback: () => invoke<WorkspaceSnapshot>("finalize_provider_oauth_callback"),
    // The full callback URL or the bare code.
    completeProviderOAuth: (codeOrCallback: string) => invoke<WorkspaceSnapshot>("complete_provider_oauth", { input: { codeOrCallback } }),
    cancelProviderOAuth: () => invoke<WorkspaceSnapshot>("cancel_provider_oauth"),
    startXaiDeviceAuthorization: () => invoke<XaiDeviceAuthorizationStart>("start_xai_device_authorization"),
    pollXaiDeviceAuthorization: () => invoke<XaiDeviceAuthorizationPoll>("poll_xai_device_authorization"),
    cancelXaiDeviceAuthorization: (attemptId: string) => invoke<WorkspaceSnapshot>("cancel_xai_device_authorization", { input: { attemptId } }),
  };
}

export const providerCommands = createProviderCommands();
