import { afterEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { SafeMarkdown } from "../../src/shell/kit/SafeMarkdown";
import { explainerNoteFor, explainerSeed } from "../../src/shell/kit/explainerNotes";
import { getPellionTransport, loadPellionTransport, setPellionTransport } from "../../src/pellion/transportLoader";

afterEach(() => {
  setPellionTransport(null);
  vi.unstubAllGlobals();
  vi.doUnmock("../../src/preview/mockBrain");
});

describe("safe Markdown rendering", () => {
  it("renders data as text and links only for web and mail", () => {
    const html = renderToStaticMarkup(
      createElement(SafeMarkdown, {
        content: "<img src=x onerror=alert(1)> [bad](javascript:alert(1)) [ok](https://example.org) [mail](mailto:a@b.c)\n\n```html\n<script>alert(1)</script>\n```",
      }),
    );
    expect(html).not.toContain("<img");
    expect(html).not.toContain("<script>");
    expect(html).toContain("&lt;img src=x onerror=alert(1)&gt;");
    expect(html).toContain("&lt;script&gt;alert(1)&lt;/script&gt;");
    expect(html).not.toContain("javascript:");
    expect(html).toContain('<a href="https://example.org" target="_blank" rel="noreferrer noopener">ok</a>');
    expect(html).toContain('<a href="mailto:a@b.c"');
    expect(html).toContain('aria-label="Copy code block"');
  });

  it("puts tables in a labelled scrolling region", () => {
    const html = renderToStaticMarkup(createElement(SafeMarkdown, { content: "| A | B |\n|---|---|\n| 1 | 2 |" }));
    expect(html).toContain('role="region" aria-label="Scrollable message table" tabindex="0"');
    expect(html).toContain('<th scope="col">');
  });
});

describe("explainer notes", () => {
  it("uses the fallback note for an unknown topic", () => {
    expect(explainerNoteFor("quantum tea")).toMatchObject({ title: "quantum tea", lede: "Here is the short version, and Pellion can take it further." });
    expect(explainerSeed("quantum tea")).toBe("User wants info on quantum tea");
    expect(explainerNoteFor("Pinned Ten and Ombrel sync").points?.map((point) => point.label)).toEqual(["Ten, on purpose", "Drag or keyboard", "Follows you"]);
  });
});

describe("Pellion transport loader", () => {
  it("throws before a transport is registered and shares one load", async () => {
    expect(() => getPellionTransport()).toThrow("Pellion transport not initialised — call setPellionTransport() at boot.");
    const [first, second] = await Promise.all([loadPellionTransport(), loadPellionTransport()]);
    expect(first).toBe(second);
    expect(getPellionTransport()).toBe(first);
    expect(await first.listSessions()).toHaveLength(2);
  });
});
