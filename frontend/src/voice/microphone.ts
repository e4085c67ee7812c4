import { onThisPlatform } from "../shell/primitives/platformWords";

// The chosen microphone, or any when none or "default" is chosen.
export function microphoneConstraints(deviceId: string | null): MediaStreamConstraints {
  const audio: MediaTrackConstraints = { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 };
  if (deviceId && deviceId !== "default") audio.deviceId = { exact: deviceId };
  return { audio };
}

export function microphoneErrorText(error: unknown): string {
  const name = error && typeof error === "object" && "name" in error ? String((error as { name: unknown }).name) : "";
  if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError") {
    return onThisPlatform("Microphone permission was denied. Allow access in Windows/WebView settings, then retry.");
  }
  if (name === "NotFoundError" || name === "OverconstrainedError" || name === "DevicesNotFoundError") {
    return "The selected microphone is unavailable. Reconnect it or choose another reported device.";
  }
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : String((error as { message?: unknown })?.message ?? error);
  return `Microphone capture failed: ${message}`;
}

export function releaseStream(stream: MediaStream | null | undefined): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}
