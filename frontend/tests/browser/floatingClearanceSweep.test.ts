import { describe, expect, it } from "vitest";
import { sizes, previewWorkspace, sweepScreens, railKeys, pellionCore } from "./floatingScreens";
import { staticPageSuite } from "./suite";

// Every control of every rail screen, and of Pellion's composer under a long model choice, in reach
// at some scroll position.

const suite = staticPageSuite();

describe("the floating head and the voice orb", () => {
  it.each(sizes)("leave every control of every rail screen reachable at some scroll position, at $width x $height", async (size) => {
    const unreached = await sweepScreens(suite, {
      sizes: [size],
      path: "/?messages-visual-fixture=1",
      keys: railKeys,
      shots: "floating-clearance",
      storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Home" },
    });
    expect(unreached).toEqual([]);
  });

  it("cover nothing of Pellion's composer with a long model choice in the head", async () => {
    const unreached = await sweepScreens(suite, {
      sizes,
      path: "/",
      keys: ["Pellion"],
      shots: "floating-clearance-picker",
      ipc: pellionCore,
      storage: {
        orvel_last_view: "Home",
        "orvel.pellion.execution.v1:account.12": JSON.stringify({ runtimeId: "provider", runtimeLabel: "OpenAI", modelId: "o9-mini", modelLabel: "O9 Mini Extended Reasoning" }),
      },
    });
    expect(unreached).toEqual([]);
  });
});
