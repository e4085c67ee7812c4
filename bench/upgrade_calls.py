#!/usr/bin/env python3
"""The calls bench/upgrade_from_previous.sh makes of a browser shell on a workspace.

  upgrade_calls.py reference APP WORKSPACE OUT.json
      what the build that wrote the workspace reads back: every memory record's
      digest, the Teams state, a Quarn conversation and an Overwatch work
  upgrade_calls.py check APP WORKSPACE REFERENCE.json
      the same read by another build, compared; then waits for the memory search
      index to be up to date (a search during it must say it is being rebuilt)
  upgrade_calls.py trial APP WORKSPACE REFERENCE.json CPUS
      one trial: the app started on the workspace, then a memory save, a document
      save, a Quarn read and an Overwatch read, each timed, and whether the index
      was still being rebuilt after the last of them
Every line of output is "<name>\t<value>"; seconds are wall-clock on the caller's side.
"""
import hashlib
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

READY = re.compile(r"ORVEL OS browser shell: http://127\.0\.0\.1:(\d+)/#token=(\S+)")
# The database's busy timeout: a call this long waited out a lock.
BUSY_TIMEOUT_S = 5.0


class App:
    def __init__(self, binary, workspace, cpus=None):
        env = dict(os.environ)
        env["ORVEL_OS_WORKSPACE_ROOT"] = workspace
        env["ORVEL_SINGLE_INSTANCE_PORT"] = str(20000 + random.randrange(20000))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        argv = [binary, "--browser-shell", "--port", "0"]
        if cpus:
            argv = ["taskset", "-c", cpus] + argv
        began = time.monotonic()
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        self.ready_at = time.monotonic()
        self.start_s = self.ready_at - began
        found = READY.search(line)
        if not found:
            self.stop()
            raise SystemExit(f"upgrade_calls: no ready line from {binary}: {line!r}")
        self.url = f"http://127.0.0.1:{found.group(1)}/__orvel/ipc"
        self.token = found.group(2)
        self.longest = (0.0, "")

    def call(self, command, arguments=None):
        """(seconds, value); a refusal ends the run with its text."""
        body = json.dumps({"cmd": command, "args": arguments or {}}).encode()
        request = urllib.request.Request(self.url, data=body, method="POST", headers={
            "Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        began = time.monotonic()
        try:
            with urllib.request.urlopen(request, timeout=120) as reply:
                envelope = json.loads(reply.read())
        except urllib.error.HTTPError as error:
            raise SystemExit(f"upgrade_calls: {command}: HTTP {error.code} {error.read()[:300]!r}")
        took = time.monotonic() - began
        if took > self.longest[0]:
            self.longest = (took, command)
        if not envelope.get("ok"):
            raise SystemExit(f"upgrade_calls: {command} refused: {envelope.get('error')}")
        return took, envelope.get("value")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def record_texts(records):
    """Each live record's id to a digest of what it says."""
    out = {}
    for record in records:
        if record.get("tombstone"):
            continue
        text = {key: record.get(key) for key in ("kind", "title", "markdown", "data", "tags", "links")}
        out[record["memoryId"]] = digest(text)
    return out


def reads(app, ids):
    _, records = app.call("read_memory_records")
    _, teams = app.call("read_teams_state")
    _, quarn = app.call("read_quarn_conversation", {"conversationId": ids["quarn_conversation_300"]})
    _, work = app.call("read_overwatch_work_snapshot", {"workId": ids["overwatch_long_work"]})
    return {
        "memory_records": record_texts(records),
        "teams_state": teams,
        "quarn_messages": len(quarn.get("messages", [])) if isinstance(quarn, dict) else None,
        "quarn_digest": digest(quarn.get("messages") if isinstance(quarn, dict) else quarn),
        "overwatch_sequence": work.get("lastLocalSequence") if isinstance(work, dict) else None,
        "overwatch_digest": digest(work),
    }


def search(app):
    took, page = app.call("query_memory_records", {"request": {"query": "garage", "limit": 20}})
    return took, page


def seeded_ids(workspace):
    ids = {}
    with open(workspace.rstrip("/") + ".tsv") as lines:
        for line in lines:
            name, _, value = line.rstrip("\n").partition("\t")
            ids[name] = value
    return ids


def document(index):
    artifact = f"document.orvel.{0xbe4c40000 + index:032x}"
    record = {
        "artifactId": artifact, "ownerAccountRef": None, "kind": "document",
        "title": f"Upgrade notes {index}", "projectId": None, "tags": ["notes"], "documentType": "note",
        "blocks": [{"blockId": f"{artifact}.block.{b}", "kind": "paragraph",
                    "text": f"Paragraph {b} of the upgrade notes.", "checked": False, "attributes": {}}
                   for b in (1, 2, 3)],
        "provenance": {"sourceKind": "user", "sourceId": None, "sourceMessageIds": [],
                       "metadata": {"createdOn": "desktop"}},
        "authoringAgentId": None, "localPath": None, "blobId": None, "contentHash": "", "revision": 1,
        "tombstone": False, "conflictState": "clean",
        "createdAt": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
    }
    record["updatedAt"] = record["createdAt"]
    content = {key: record[key] for key in ("authoringAgentId", "blobId", "blocks", "documentType", "kind",
                                            "localPath", "projectId", "tags", "title", "tombstone")}
    content["provenance"] = record["provenance"]
    record["contentHash"] = digest(content)
    return {"request": {"record": record, "expectedRevision": 0, "expectedContentHash": None}}


def memory_fact(index):
    return {"mutation": {
        "kind": "fact", "title": f"Upgrade fact {index}", "markdown": f"Written after the upgrade ({index}).",
        "data": {"index": index}, "fieldClassification": "standard", "tags": ["upgrade"], "links": [],
        "confidence": 0.8, "assertionState": "active", "expectedRevision": 0}}


def team(index):
    """A team as the page makes one, with a seat."""
    team_id = f"team.upgrade.{index}"
    return {
        "teamId": team_id, "name": f"Upgrade team {index}", "packId": "pack.blank",
        "orchestrator": {"identityId": "pellion", "runtimeId": "codex", "modelId": "gpt-x"},
        "agents": [{"agentId": "seat.1", "name": "Builder",
                    "role": {"roleId": "builder", "title": "Builder", "mission": "Build",
                             "allowedActions": ["edit"], "requiredProof": ["diff"]},
                    "runtimeId": "codex", "runtimeLabel": "Codex", "modelId": "gpt-x", "modelLabel": "GPT X"}],
        "delegations": [{"taskId": "task.seat.1", "agentId": "seat.1", "title": f"Task {index}", "state": "idle",
                         "assignedAt": None, "startedAt": None, "finishedAt": None, "blockedReason": None}],
        "snapshots": [], "execution": {"connected": False, "detail": "No seat has been dispatched yet."},
        "rooms": [], "synthesis": None, "proposal": None,
        "createdAt": "2026-12-02T00:00:00.000Z", "updatedAt": "2026-12-02T00:00:00.000Z",
    }


def emit(name, value):
    print(f"{name}\t{value}", flush=True)


def main(argv):
    if len(argv) < 5:
        raise SystemExit(__doc__)
    mode, binary, workspace, reference_path = argv[1:5]
    ids = seeded_ids(workspace)
    if mode == "reference":
        app = App(binary, workspace)
        try:
            # Teams as this build stores them, so the upgrade has some to carry over.
            _, teams = app.call("read_teams_state")
            teams["teams"] = [team(i) for i in range(3)]
            teams["activeTeamId"] = "team.upgrade.1"
            app.call("save_teams_state", {"state": teams})
            found = reads(app, ids)
        finally:
            app.stop()
        with open(reference_path, "w") as out:
            json.dump(found, out)
        emit("memory_records", len(found["memory_records"]))
        emit("quarn_messages", found["quarn_messages"])
        emit("overwatch_sequence", found["overwatch_sequence"])
        emit("teams", len(found["teams_state"]["teams"]))
        return 0

    with open(reference_path) as source:
        reference = json.load(source)
    if mode == "check":
        app = App(binary, workspace)
        try:
            emit("start_to_ready_s", f"{app.start_s:.3f}")
            took, page = search(app)
            emit("search_during_rebuild_s", f"{took:.3f}")
            emit("search_says_rebuilding", int(bool(page.get("indexRebuilding"))))
            emit("search_found_meanwhile", page.get("total"))
            found = reads(app, ids)
            began = time.monotonic()
            while True:
                _, page = search(app)
                if not page.get("indexRebuilding"):
                    break
                time.sleep(0.2)
            emit("rebuild_s_after_reads", f"{time.monotonic() - began:.3f}")
            emit("rebuild_s_from_ready", f"{time.monotonic() - app.ready_at:.3f}")
            emit("search_found_after", page.get("total"))
            # Saved by this build (which may store it in another form) and read again.
            app.call("save_teams_state", {"state": found["teams_state"]})
            _, teams_again = app.call("read_teams_state")
            emit("longest_call_s", f"{app.longest[0]:.3f}")
            emit("longest_call", app.longest[1])
        finally:
            app.stop()
        mine, theirs = found["memory_records"], reference["memory_records"]
        differing = sorted(k for k in set(mine) | set(theirs) if mine.get(k) != theirs.get(k))
        emit("memory_records_before", len(theirs))
        emit("memory_records_after", len(mine))
        emit("memory_records_differing", len(differing))
        emit("teams_state_after_save_differs", int(teams_again != reference["teams_state"]))
        for key in differing[:5]:
            emit("differs", key)
        # Each read of the other stores: 0 when it reads back the same.
        for name in ("teams_state", "quarn_messages", "quarn_digest", "overwatch_sequence", "overwatch_digest"):
            emit(f"{name}_differs", int(found[name] != reference[name]))
        return 0

    if mode == "trial":
        cpus = argv[5] if len(argv) > 5 else None
        app = App(binary, workspace, cpus)
        try:
            emit("start_to_ready_s", f"{app.start_s:.3f}")
            stamp = random.randrange(1 << 30)
            emit("memory_save_s", f"{app.call('write_memory_record', memory_fact(stamp))[0]:.4f}")
            emit("document_save_s", f"{app.call('mutate_artifact_record', document(stamp))[0]:.4f}")
            emit("quarn_read_s", f"{app.call('read_quarn_conversation', {'conversationId': ids['quarn_conversation_300']})[0]:.4f}")
            emit("overwatch_read_s", f"{app.call('read_overwatch_work_snapshot', {'workId': ids['overwatch_long_work']})[0]:.4f}")
            took, page = search(app)
            emit("search_s", f"{took:.4f}")
            emit("rebuilding_after", int(bool(page.get("indexRebuilding"))))
            emit("longest_call_s", f"{app.longest[0]:.4f}")
            emit("longest_call", app.longest[1])
        finally:
            app.stop()
        return 0
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
