export interface CapabilityTemplate {
  id: string;
  title: string;
  kind: string;
  status: string;
  description: string;
  runtime: string;
  access: string;
  instructions: string;
  testCommand: string;
  proof: readonly string[];
  inputs: readonly string[];
}

// Shipped with the front end and handed to the Skills page; never changed at run time.
export const capabilityTemplates: readonly CapabilityTemplate[] = Object.freeze([
  {
    id: "android-preview-publish",
    title: "Android Preview Publish",
    kind: "Release lane",
    status: "contract ready",
    description: "Build, validate, and publish Android Preview artifacts with version, manifest, and install proof.",
    runtime: "Codex",
    access: "Ombrel source, release relay, public manifest",
    instructions: "Use the bounded Preview publish lane, preserve Stable unless promotion is explicitly approved.",
    testCommand: "assembleDebug + ombrelVersionGuard + aapt badging",
    proof: ["Preview manifest", "APK SHA-256", "install or badging proof"],
    inputs: ["version", "channel", "release notes"],
  },
  {
    id: "website-audit",
    title: "Website Audit",
    kind: "Audit lane",
    status: "template ready",
    description: "Inspect a live URL or local web app for visible UI quality, broken links, console health, and source evidence.",
    runtime: "Any ready runtime",
    access: "Read-only browser, source files, public URL",
    instructions: "Render the page, inspect visible states, collect exact file and URL evidence before recommending edits.",
    testCommand: "browser smoke + console scan + responsive screenshot",
    proof: ["URL status", "desktop/mobile screenshot", "console summary"],
    inputs: ["target URL", "expected route", "known risk"],
  },
  {
    id: "hermes-profile-review",
    title: "Hermes Profile Review",
    kind: "Runtime review",
    status: "draft",
    description: "Review Hermes profile and route changes with diffs and receipts before they touch a live paired runtime.",
    runtime: "Hermes",
    access: "Runtime config, pairing state, route receipts",
    instructions: "Compare profile state, verify route intent, and stop before restarting live services without approval.",
    testCommand: "profile diff + route check + receipt lookup",
    proof: ["config diff", "receipt id", "route status"],
    inputs: ["profile", "route", "expected behavior"],
  },
  {
    id: "orvel-visual-qa",
    title: "ORVEL UI Visual QA",
    kind: "QA lane",
    status: "active",
    description: "Verify ORVEL OS screens after UI changes in the rendered app, including theme, layout, and interaction states.",
    runtime: "Codex + browser",
    access: "Local preview build, browser console, screenshots",
    instructions: "Check the changed page in dark and light mode, desktop and narrow viewport, then exercise the main click path.",
    testCommand: "npm run build + rendered visual smoke",
    proof: ["dark screenshot", "light screenshot", "interaction and console proof"],
    inputs: ["changed page", "expected state", "release target"],
  },
].map((template) => Object.freeze({ ...template, proof: Object.freeze(template.proof), inputs: Object.freeze(template.inputs) })));
