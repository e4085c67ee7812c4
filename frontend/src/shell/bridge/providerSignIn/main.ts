// The scripts the desktop shell runs in the provider sign-in window, which shows another site's
// page: the shell runs this inside a function whose one parameter, `__ORVEL_SIGN_IN_CONFIG__`, says
// which part to install (and the failure page's delay).
import { installPart } from "./parts";

declare const __ORVEL_SIGN_IN_CONFIG__: { part?: unknown; failurePageDelayMs?: unknown } | undefined;

installPart(typeof __ORVEL_SIGN_IN_CONFIG__ === "object" && __ORVEL_SIGN_IN_CONFIG__ ? __ORVEL_SIGN_IN_CONFIG__ : {});
