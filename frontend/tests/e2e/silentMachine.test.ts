import { describe, expect, it } from "vitest";
import { createServer, type Socket } from "node:net";
import { screenshotPath } from "../browser/harness";
import { binary, ipc, required } from "./core";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";
import { watchPageCalls, type PageCalls } from "./pageCalls";

// A saved machine whose SSH port takes the connection, gives its version line and then never
// says another word, as a hung host does. Teams and Runtimes show this computer while the core
// still waits on it, and once it has its answer, the unreachable machine comes from the cache:
// the machine is never asked twice.
//
// Past the version line ssh sets no time of its own, so the machine stays silent until the test
// hangs up (or the core's own deadline ends the wait): on two loaded cores the screens may take
// longer than ssh's eight seconds for a machine that never answered at all.

// A team whose seats each run Codex on one of the saved machines; the first seat is Forge.
function teamOnMachines(machines: { id: string; label: string }[]) {
  const at = new Date().toISOString();
  const seats = machines.map((machine, index) => ({
    agentId: index === 0 ? "agent.forge" : `agent.seat${index + 1}`,
    name: index === 0 ? "Forge" : `Seat ${index + 1}`,
    machine,
  }));
  return {
    schemaVersion: 1,
    activeTeamId: "team.lab",
    intake: null,
    teams: [
      {
        teamId: "team.lab",
        name: "Lab crew",
        packId: "focused-maker",
        orchestrator: { identityId: "pellion", runtimeId: "unavailable", modelId: "unavailable" },
        agents: seats.map(({ agentId, name, machine }) => ({
          agentId,
          name,
          role: { roleId: "builder", title: "Builder", mission: "Implement the assigned change inside the approved boundary.", allowedActions: ["edit approved source"], requiredProof: ["change receipt"] },
          runtimeId: `${machine.id}:codex`,
          runtimeLabel: `Codex · ${machine.label}`,
          modelId: "gpt-5.6-sol",
          modelLabel: "GPT-5.6 Sol",
        })),
        delegations: seats.map(({ agentId }) => ({ taskId: `task.${agentId}`, agentId, title: "", state: "idle", assignedAt: null, startedAt: null, finishedAt: null, blockedReason: null })),
        snapshots: [],
        execution: { connected: false, detail: "Choose a ready seat and run one bounded task. ORVEL will accept only a typed snapshot with receipts." },
        proposal: null,
        synthesis: null,
        rooms: [],
        createdAt: at,
        updatedAt: at,
      },
    ],
    outcomeLedger: { schemaVersion: 1, entries: [] },
    dispatchAcknowledgments: [],
  };
}

const teamOnMachine = (machineId: string) => teamOnMachines([{ id: machineId, label: "Lab box" }]);

const viewports = [
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("A silent SSH machine through the browser shell", "tests/e2e/silentMachine.test.ts", signedInSuiteMissing, required, {
    ORVEL_E2E_BINARY: binary,
  });
} else {
  describe("A silent SSH machine through the browser shell", () => {
    const services = useSignedInServices("silent-machine-e2e@example.test");

    it("shows Teams and Runtimes without waiting for it, and asks it once", async () => {
      // The namespace is this test's alone, so port 22 on loopback is free to hold.
      const held: Socket[] = [];
      let closed = 0;
      const silent = createServer((socket) => {
        held.push(socket);
        socket.write("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
        // Reads what the client says and never answers; reading lets its hang-up be seen.
        socket.resume();
        socket.on("close", () => (closed += 1));
      });
      await new Promise<void>((done) => silent.listen(22, "127.0.0.1", done));
      const { context, page, pageErrors, nav } = await openSignedInPage(services);
      try {
        const saved = await ipc(services.core, "save_machine", {
          input: { name: "Lab box", role: "Build", os: "", connectionMode: "ssh", sshHost: "nobody@127.0.0.1", accessPassword: "", tags: [] },
        });
        const machineId: string = saved.machines.find((machine: { name: string }) => machine.name === "Lab box").id;
        // A team with a seat on the machine, there before the screens first ask about it: the
        // checks of the waiting screens come first, well inside the core's own deadline.
        await ipc(services.core, "save_teams_state", { state: teamOnMachine(machineId) });
        await page.reload();
        await nav("Teams").click();
        const teams = page.locator(".teams-domain");
        const forge = page.getByRole("group", { name: "Dispatch to Forge" });
        // While the machine is still asked, the seat says so.
        await expect.poll(() => forge.innerText()).toContain("Lab box · checking…");
        // The machine has the core's connection and has not answered it.
        await expect.poll(() => held.length).toBe(1);
        expect(closed).toBe(0);
        expect(await teams.innerText()).not.toContain("Loading Teams…");
        expect(await forge.innerText()).not.toContain("The saved runtime is no longer detected.");
        expect(await page.getByRole("button", { name: "Remote authority · Lab box" }).count()).toBe(1);

        await nav("Runtimes").click();
        const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
        await expect.poll(() => discover.innerText()).toContain("Scanning…");
        // This computer's answer comes on its own, while the machine still holds the connection.
        await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer"]);
        expect(await discover.innerText()).not.toContain("Checking known machines");
        expect(closed).toBe(0);

        // The pictures of the waiting screens, once what they show has been checked.
        for (const viewport of viewports) {
          await page.setViewportSize(viewport);
          await page.screenshot({ path: screenshotPath(`e2e-runtimes-silent-machine-${viewport.width}x${viewport.height}.jpg`) });
        }
        await nav("Teams").click();
        await forge.waitFor();
        for (const viewport of viewports) {
          await page.setViewportSize(viewport);
          await page.screenshot({ path: screenshotPath(`e2e-teams-machine-checking-${viewport.width}x${viewport.height}.jpg`), fullPage: true });
        }
        await nav("Runtimes").click();

        // The machine hangs up; the Runtimes screen then lists it as unreachable.
        for (const socket of held) socket.destroy();
        await expect.poll(() => closed).toBe(1);
        await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Lab box · nobody@127.0.0.1"]);
        await page.getByLabel("Machine").selectOption({ label: "Lab box · nobody@127.0.0.1" });
        await expect.poll(() => discover.innerText()).toContain("Lab box is unreachable");
        expect(await discover.innerText()).toContain("Check the connection with `ssh nobody@127.0.0.1`, then scan again.");

        // Teams and Runtimes again: both have the machine's answer at once, from the cache; the seat
        // on it names the machine and why it could not be reached.
        await nav("Teams").click();
        await expect.poll(() => forge.innerText()).toMatch(/^Lab box is unreachable\. .+ Recheck capabilities once it is back\.$/m);
        expect(await forge.innerText()).not.toContain("checking…");
        for (const viewport of viewports) {
          await page.setViewportSize(viewport);
          await page.screenshot({ path: screenshotPath(`e2e-teams-silent-machine-${viewport.width}x${viewport.height}.jpg`), fullPage: true });
        }
        await nav("Runtimes").click();
        await expect.poll(() => discover.getByRole("button", { name: "Search Machine" }).isEnabled()).toBe(true);
        expect(await page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Lab box · nobody@127.0.0.1"]);
        expect(held.length).toBe(1);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
        for (const socket of held) socket.destroy();
        await new Promise((done) => silent.close(done));
      }
    });

    it("asks about a machine saved after the page opened once Teams is entered again, without a reload", async () => {
      const held: Socket[] = [];
      const silent = createServer((socket) => {
        held.push(socket);
        socket.write("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
        socket.resume();
      });
      await new Promise<void>((done) => silent.listen(22, "127.0.0.1", done));
      // A page signs in as it opens: the suite's earlier page left the account signed in.
      await ipc(services.core, "sign_out_account", {}).catch(() => undefined);
      const { context, page, pageErrors, nav } = await openSignedInPage(services);
      try {
        await nav("Teams").click();
        await page.locator(".teams-domain").waitFor();
        // Saved from elsewhere (another tab, a restore) once this page had read its machines.
        const saved = await ipc(services.core, "save_machine", {
          input: { name: "Attic box", role: "Build", os: "", connectionMode: "ssh", sshHost: "someone@127.0.0.1", accessPassword: "", tags: [] },
        });
        const machineId: string = saved.machines.find((machine: { name: string }) => machine.name === "Attic box").id;
        const team = teamOnMachine(machineId);
        team.teams[0].agents[0].runtimeLabel = "Codex · Attic box";
        await ipc(services.core, "save_teams_state", { state: team });
        await nav("Runtimes").click();
        await page.getByRole("region", { name: "Discover ORVEL Core Runtimes" }).waitFor();
        await nav("Teams").click();
        const forge = page.getByRole("group", { name: "Dispatch to Forge" });
        // The seat is judged by the machine's own answer, asked for now: never as a runtime gone.
        await expect.poll(() => forge.innerText()).toMatch(/Attic box( · checking…| is unreachable\.)/);
        await expect.poll(() => held.length).toBeGreaterThanOrEqual(1);
        expect(await forge.innerText()).not.toContain("The saved runtime is no longer detected.");
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
        for (const socket of held) socket.destroy();
        await new Promise((done) => silent.close(done));
      }
    });

    // Another tab (or any writer) saves a machine while a screen that lists machines is open: the
    // screen shows it without being left, however long the machines it already asks take.
    it("shows a machine saved elsewhere on the open Teams, Runtimes and Coding screens", async () => {
      const held: Socket[] = [];
      const silent = createServer((socket) => {
        held.push(socket);
        socket.write("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
        socket.resume();
      });
      await new Promise<void>((done) => silent.listen(22, "0.0.0.0", done));
      const saveElsewhere = (id: string, name: string, sshHost: string) =>
        ipc(services.core, "save_machine", { input: { id, name, role: "Build", os: "", connectionMode: "ssh", sshHost, accessPassword: "", tags: [] } });
      await ipc(services.core, "sign_out_account", {}).catch(() => undefined);
      const opened = await openSignedInPage(services).catch(async (error) => {
        await new Promise((done) => silent.close(done));
        throw error;
      });
      const { context, page, pageErrors, nav } = opened;
      try {
        // Forge's machine is not saved yet: its seat reads as a runtime gone until it is.
        await ipc(services.core, "save_teams_state", { state: teamOnMachines([{ id: "machine.saved-for-teams", label: "Porch box" }]) });
        // A screen reads the saved machines as it opens; the machine is saved after that reading.
        const screenRead = () =>
          page.waitForResponse((response) => response.url().endsWith("/__orvel/ipc") && (response.request().postData() ?? "").includes('"read_saved_machines"'));
        let read = screenRead();
        await nav("Teams").click();
        await read;
        const forge = page.getByRole("group", { name: "Dispatch to Forge" });
        await expect.poll(() => forge.innerText()).toContain("The saved runtime is no longer detected.");
        await saveElsewhere("machine.saved-for-teams", "Porch box", "porch@127.0.0.3");
        await expect.poll(() => forge.innerText()).toContain("Porch box · checking…");

        read = screenRead();
        await nav("Runtimes").click();
        await read;
        const asking = page.getByRole("list", { name: "Known machines being checked" });
        await expect.poll(() => asking.getByRole("listitem").allInnerTexts()).toContain("Porch box · porch@127.0.0.3 · checking…");
        await saveElsewhere("machine.saved-for-runtimes", "Shed box", "shed@127.0.0.4");
        await expect.poll(() => asking.getByRole("listitem").allInnerTexts()).toContain("Shed box · shed@127.0.0.4 · checking…");

        read = screenRead();
        await nav("Coding").click();
        await read;
        await page.getByRole("button", { name: "New coding session" }).click();
        const computers = page.getByRole("radiogroup", { name: "Computer" });
        await expect.poll(() => computers.getByRole("radio").allInnerTexts()).toContainEqual(expect.stringContaining("Shed box"));
        await saveElsewhere("machine.saved-for-coding", "Loft box", "loft@127.0.0.5");
        await expect.poll(() => computers.getByRole("radio").allInnerTexts()).toContainEqual(expect.stringContaining("Loft box"));
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
        for (const socket of held) socket.destroy();
        await new Promise((done) => silent.close(done));
      }
    });
  });

  // Twenty saved machines that each take the connection and then never answer, until the test
  // hangs up: every screen's calls go on meanwhile, and each machine says it is being asked until
  // its answer comes.
  describe("Twenty silent SSH machines through the browser shell", () => {
    const services = useSignedInServices("silent-machines-e2e@example.test");

    it("settles Teams and Runtimes with each machine being asked, answers another screen meanwhile, then gives each machine's reason", async () => {
      // Named so that the saved machines' order (by name) is the order made here.
      const machines = Array.from({ length: 20 }, (_, index) => ({ label: `Rack ${String(index + 1).padStart(2, "0")}`, sshHost: `nobody@127.0.0.${index + 2}` }));
      const held: Socket[] = [];
      // The machines the core has reached, by address, and how many of its connections ended.
      const reached = new Set<string>();
      let closed = 0;
      let hungUp = false;
      const silent = createServer((socket) => {
        // Once the test has hung up, a machine asked again refuses at once.
        if (hungUp) return void socket.destroy();
        held.push(socket);
        reached.add(String(socket.localAddress));
        socket.write("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
        socket.resume();
        socket.on("close", () => (closed += 1));
      });
      // Every loopback address of this test's own namespace.
      await new Promise<void>((done) => silent.listen(22, "0.0.0.0", done));
      const { context, page, pageErrors, nav } = await openSignedInPage(services);
      try {
        const ids: string[] = [];
        for (const machine of machines) {
          const saved = await ipc(services.core, "save_machine", { input: { name: machine.label, role: "Build", os: "", connectionMode: "ssh", sshHost: machine.sshHost, accessPassword: "", tags: [] } });
          ids.push(saved.machines.find((entry: { name: string }) => entry.name === machine.label).id);
        }
        await ipc(services.core, "save_teams_state", { state: teamOnMachines(machines.map(({ label }, index) => ({ id: ids[index], label }))) });
        await page.reload();
        const seat = (index: number) => page.getByRole("group", { name: `Dispatch to ${index === 0 ? "Forge" : `Seat ${index + 1}`}`, exact: true });
        const seatTexts = () => Promise.all(machines.map((_, index) => seat(index).innerText()));

        // Teams shows its team with every seat's machine being asked.
        await nav("Teams").click();
        await expect.poll(async () => (await seatTexts()).every((text, index) => text.includes(`${machines[index].label} · checking…`))).toBe(true);
        await expect.poll(() => reached.size).toBe(machines.length);
        expect(await page.locator(".teams-domain").innerText()).not.toContain("Loading Teams…");

        // Another screen's call is answered while every machine still holds its check.
        await nav("Vault").click();
        await expect.poll(() => page.locator(".vault-domain").innerText()).toContain("Vault locked");
        expect(closed).toBe(0);

        // Runtimes lists each machine as being asked, and no summary speaks for them.
        await nav("Runtimes").click();
        const asking = page.getByRole("list", { name: "Known machines being checked" });
        await expect.poll(() => asking.getByRole("listitem").allInnerTexts()).toEqual(machines.map((machine) => `${machine.label} · ${machine.sshHost} · checking…`));
        const runtimes = page.getByRole("region", { name: "Runtimes", exact: true });
        expect(await runtimes.innerText()).not.toContain("surveyed the known machines");
        expect(closed).toBe(0);

        // The machines hang up: each then has its reason, on Runtimes and on Teams.
        hungUp = true;
        for (const socket of held) socket.destroy();
        const choices = machines.map((machine) => `${machine.label} · ${machine.sshHost}`);
        await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", ...choices]);
        expect(await asking.count()).toBe(0);
        const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
        for (const [index, choice] of choices.entries()) {
          await page.getByLabel("Machine").selectOption({ label: choice });
          await expect.poll(() => discover.innerText()).toContain(`${machines[index].label} is unreachable`);
        }
        await nav("Teams").click();
        await expect
          .poll(async () => (await seatTexts()).every((text, index) => new RegExp(`^${machines[index].label} is unreachable\\. .+ Recheck capabilities once it is back\\.$`, "m").test(text)))
          .toBe(true);
        expect((await seatTexts()).filter((text) => text.includes("checking…"))).toEqual([]);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
        for (const socket of held) socket.destroy();
        await new Promise((done) => silent.close(done));
      }
    });
  });

  describe("Twenty SSH machines that never answer through the browser shell", () => {
    const services = useSignedInServices("never-answering-e2e@example.test");

    // Machines that take the connection and never speak, never hung up on: ssh sets no time of its
    // own past the version line, so each check ends at the core's own deadline, and each machine
    // is then listed with that reason, and the summary does not say every machine was surveyed.
    it("lists every machine that never answered with its reason once the core gives up on it", async () => {
      const machines = Array.from({ length: 20 }, (_, index) => ({ label: `Silent box ${index + 1}`, sshHost: `user@127.0.0.${index + 2}` }));
      const held: Socket[] = [];
      const silent = createServer((socket) => {
        held.push(socket);
        socket.write("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
        socket.resume();
      });
      await new Promise<void>((done) => silent.listen(22, "0.0.0.0", done));
      const opened = await openSignedInPage(services).catch(async (error) => {
        await new Promise((done) => silent.close(done));
        throw error;
      });
      const { context, page, pageErrors, nav } = opened;
      try {
        const ids: string[] = [];
        for (const machine of machines) {
          const saved = await ipc(services.core, "save_machine", { input: { name: machine.label, role: "Build", os: "", connectionMode: "ssh", sshHost: machine.sshHost, accessPassword: "", tags: [] } });
          ids.push(saved.machines.find((entry: { name: string }) => entry.name === machine.label).id);
        }
        await ipc(services.core, "save_teams_state", { state: teamOnMachines(machines.map(({ label }, index) => ({ id: ids[index], label }))) });
        await page.reload();
        await nav("Runtimes").click();
        const runtimes = page.getByRole("region", { name: "Runtimes", exact: true });
        const asking = page.getByRole("list", { name: "Known machines being checked" });
        await expect.poll(() => asking.getByRole("listitem").allInnerTexts()).toEqual(expect.arrayContaining(machines.map((machine) => `${machine.label} · ${machine.sshHost} · checking…`)));
        expect(held.length).toBeLessThanOrEqual(machines.length);

        // The core's deadline ends every check: each machine is listed with its own reason.
        const notReached = page.getByRole("list", { name: "Unreachable known hosts" });
        const mine = (texts: string[]) => texts.filter((text) => text.startsWith("Silent box "));
        await expect.poll(async () => mine(await notReached.getByRole("listitem").allInnerTexts()).length, { timeout: 90_000 }).toBe(machines.length);
        const reasons = mine(await notReached.getByRole("listitem").allInnerTexts());
        for (const machine of machines) {
          const host = machine.sshHost.replace(/^.*@/, "");
          const line = reasons.find((text) => text.startsWith(`${machine.label} · ${machine.sshHost} is unreachable. `));
          expect(line, machine.label).toMatch(new RegExp(`is unreachable\\. .*${host.replace(/\./g, "\\.")}.*\\.$`));
        }
        expect(await asking.count()).toBe(0);
        const primary = page.getByRole("region", { name: "Primary Runtime" });
        expect(await primary.innerText()).not.toContain("ORVEL Core surveyed the known machines, but no coding runtime is installed.");
        if (!/is ready on|is installed on/.test(await primary.innerText()))
          expect(await primary.innerText()).toMatch(/No coding runtime is installed on the machines ORVEL Core reached\. \d+ known machines could not be reached\./);
        for (const viewport of [{ width: 1024, height: 700 }, { width: 1920, height: 1080 }]) {
          await page.setViewportSize(viewport);
          await page.screenshot({ path: screenshotPath(`e2e-runtimes-machines-not-reached-${viewport.width}x${viewport.height}.jpg`), fullPage: true });
        }
        expect(await runtimes.innerText()).not.toContain("checking…");

        // Teams' seats each name their machine and why it could not be reached.
        await nav("Teams").click();
        const seat = (index: number) => page.getByRole("group", { name: `Dispatch to ${index === 0 ? "Forge" : `Seat ${index + 1}`}`, exact: true });
        await expect
          .poll(async () => {
            const texts = await Promise.all(machines.map((_, index) => seat(index).innerText()));
            return texts.every((text, index) => new RegExp(`^${machines[index].label} is unreachable\\. .+ Recheck capabilities once it is back\\.$`, "m").test(text));
          })
          .toBe(true);
        for (const viewport of [{ width: 1024, height: 700 }, { width: 1920, height: 1080 }]) {
          await page.setViewportSize(viewport);
          await page.screenshot({ path: screenshotPath(`e2e-teams-machines-not-reached-${viewport.width}x${viewport.height}.jpg`), fullPage: true });
        }
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
        for (const socket of held) socket.destroy();
        await new Promise((done) => silent.close(done));
      }
    });
  });

  describe("The Runtimes survey of a silent host through the browser shell", () => {
    const services = useSignedInServices("runtime-survey-e2e@example.test");

    // The survey is one call for every host, sessions listed first; this computer's entry comes as
    // the core's event while the silent host still holds that call.
    it("asks every host in one call and shows this computer while the host stays silent", async () => {
      const held: Socket[] = [];
      const silent = createServer((socket) => {
        held.push(socket);
        socket.write("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
        socket.resume();
      });
      await new Promise<void>((done) => silent.listen(22, "127.0.0.1", done));
      let calls: PageCalls | null = null;
      const opened = await openSignedInPage(services, {
        prepare: async (context) => {
          calls = await watchPageCalls(context);
          await context.addInitScript(() =>
            localStorage.setItem("orvel_pellion_extra_runtime_hosts", JSON.stringify([{ id: "extra-quiet", label: "Quiet box", sshHost: "quiet@127.0.0.1" }])),
          );
        },
      }).catch(async (error) => {
        await new Promise((done) => silent.close(done));
        throw error;
      });
      const { context, page, pageErrors, nav } = opened;
      try {
        const seen = () => calls!.calls;
        const before = seen().length;
        await nav("Runtimes").click();
        const discover = page.getByRole("region", { name: "Discover ORVEL Core Runtimes" });
        await expect.poll(() => held.length).toBe(1);
        await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer"]);
        expect(await page.getByRole("list", { name: "Known machines being checked" }).innerText()).toContain("Quiet box · quiet@127.0.0.1 · checking…");
        expect(await discover.innerText()).not.toContain("Runtime survey failed");
        const asked = () => seen().slice(before).filter((call) => call.command === "pellion_runtime_hosts");
        expect(asked().map(({ args }) => ({ ...(args as object), surveyId: typeof (args as { surveyId?: unknown }).surveyId }))).toEqual([
          { machines: [{ id: "extra-quiet", label: "Quiet box", sshHost: "quiet@127.0.0.1" }], surveyId: "string" },
        ]);
        const order = seen().slice(before).map((call) => call.command);
        expect(order.indexOf("pellion_list_sessions")).toBeGreaterThanOrEqual(0);
        expect(order.indexOf("pellion_list_sessions")).toBeLessThan(order.indexOf("pellion_runtime_hosts"));

        // The host hangs up: its entry joins, from the same call.
        for (const socket of held) socket.destroy();
        await expect.poll(() => page.getByLabel("Machine").locator("option").allInnerTexts()).toEqual(["This computer", "Quiet box · quiet@127.0.0.1"]);
        await expect.poll(() => discover.getByRole("button", { name: "Search Machine" }).isEnabled()).toBe(true);
        expect(asked()).toHaveLength(1);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
        for (const socket of held) socket.destroy();
        await new Promise((done) => silent.close(done));
      }
    });
  });
}
