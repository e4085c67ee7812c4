// The page bridge: the script both shells run in their pages before any of the page's own,
// giving them `window.__ORVEL_IPC__`. The shell runs it inside a function whose one parameter,
// `__ORVEL_BRIDGE_CONFIG__`, is the JSON it hands over; only the transport differs between shells.
import { withDefaults, type BridgeConfig } from "./bridgeConfig";
import { browserTransport } from "./browserTransport";
import { thisPage } from "./browserPage";
import { desktopTransport, type DesktopHandler } from "./desktopTransport";
import { pageBridge } from "./ipcObject";

declare const __ORVEL_BRIDGE_CONFIG__: Partial<BridgeConfig> | undefined;

function install() {
  if (window.__ORVEL_IPC__) return;
  const config = withDefaults(typeof __ORVEL_BRIDGE_CONFIG__ === "object" ? __ORVEL_BRIDGE_CONFIG__ : undefined);
  const currentEvent = () => window.event;
  const { ipc } = pageBridge(config, currentEvent, (side) => {
    if (config.transport === "desktop") {
      const handlers = (window as unknown as { webkit: { messageHandlers: { orvelIpc: DesktopHandler } } }).webkit.messageHandlers;
      return desktopTransport(handlers.orvelIpc, document, () => window.document);
    }
    return browserTransport(thisPage(), config, side);
  });
  Object.defineProperty(window, "__ORVEL_IPC__", {
    value: Object.freeze(ipc),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}

install();
