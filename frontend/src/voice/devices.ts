export interface AudioDevice {
  deviceId: string;
  label: string;
}

export interface AudioDeviceLists {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
}

export type DeviceKind = "audioinput" | "audiooutput";

export function deviceStorageKey(binding: string, kind: DeviceKind): string {
  return `orvel.voice.${binding}.${kind}`;
}

// Unnamed devices (no permission yet) are numbered among the unnamed.
export function deviceLists(devices: readonly Pick<MediaDeviceInfo, "deviceId" | "kind" | "label">[]): AudioDeviceLists {
  const list = (kind: DeviceKind, fallback: string) => {
    let unnamed = 0;
    return devices
      .filter((device) => device.kind === kind)
      .map((device) => ({ deviceId: device.deviceId, label: device.label || `${fallback} ${++unnamed}` }));
  };
  return { inputs: list("audioinput", "Microphone"), outputs: list("audiooutput", "Speaker") };
}

export function resolveDevice(devices: readonly AudioDevice[], stored: string | null): string | null {
  if (stored && devices.some((device) => device.deviceId === stored)) return stored;
  if (devices.some((device) => device.deviceId === "default")) return "default";
  return devices[0]?.deviceId ?? null;
}
