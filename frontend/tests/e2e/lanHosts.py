#!/usr/bin/env python3
"""A small local network for the scan test, made inside the caller's private
network namespace: a veth pair whose near end is "this computer" (an address and
a default route through the pair) and whose far end lives in a namespace of its
own, holding the host addresses and their listeners. Neither namespace has any
other link, so no packet can leave.

Usage: lanHosts.py '<layout json>'
  layout: {"scanner": "192.168.77.1/24", "gateway": "192.168.77.254",
           "hosts": ["192.168.77.10/24", ...],
           "listeners": [{"address": "192.168.77.10", "port": 22, "greeting": "..."}]}
Prints "ready" once every listener accepts, then one "accepted <address>:<port>"
line per connection; ends (taking the hosts' namespace with it) when its
standard input closes.
"""
import json
import os
import select
import socket
import subprocess
import sys
import time

NEAR = "orvscan0"
FAR = "orvhost0"


def run(*argv: str) -> None:
    subprocess.run(list(argv), check=True, stdin=subprocess.DEVNULL)


def say(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def wait_until_up(link: str, seconds: float = 10.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        # /sys shows the namespace it was mounted in, so ask `ip`, which asks this one.
        shown = subprocess.run(["ip", "-j", "link", "show", "dev", link], check=True, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True).stdout
        if any(entry.get("operstate") == "UP" for entry in json.loads(shown)):
            return True
        time.sleep(0.02)
    return False


def hosts(layout: dict) -> None:
    # Already in the hosts' namespace (started through `unshare -n`).
    say("namespace")
    if sys.stdin.readline().strip() != "go":
        return
    run("ip", "link", "set", "lo", "up")
    for cidr in layout["hosts"]:
        run("ip", "addr", "add", cidr, "dev", FAR)
    run("ip", "link", "set", FAR, "up")
    sockets = {}
    for listener in layout["listeners"]:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((listener["address"], int(listener["port"])))
        server.listen(64)
        sockets[server.fileno()] = (server, listener)
    say("listening")
    watched = [sys.stdin.fileno(), *sockets]
    while True:
        readable, _, _ = select.select(watched, [], [])
        for fd in readable:
            if fd == sys.stdin.fileno():
                if not os.read(fd, 4096):
                    return
                continue
            server, listener = sockets[fd]
            try:
                peer, _ = server.accept()
            except OSError:
                continue
            try:
                peer.sendall(listener.get("greeting", "").encode())
            except OSError:
                pass
            peer.close()
            say(f"accepted {listener['address']}:{listener['port']}")


def scanner(layout_text: str) -> int:
    layout = json.loads(layout_text)
    child = subprocess.Popen(
        ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--hosts", layout_text],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
    )
    assert child.stdin and child.stdout
    if child.stdout.readline().strip() != "namespace":
        print("the hosts' namespace was not made", file=sys.stderr)
        return 1
    run("ip", "link", "add", NEAR, "type", "veth", "peer", "name", FAR)
    # `unshare` execs the helper, so the child's id names its namespace.
    run("ip", "link", "set", FAR, "netns", str(child.pid))
    # No IPv6 link-local address: its arrival after "ready" would be one more change of network.
    run("ip", "link", "set", NEAR, "addrgenmode", "none")
    run("ip", "addr", "add", layout["scanner"], "dev", NEAR)
    run("ip", "link", "set", NEAR, "up")
    run("ip", "route", "add", "default", "via", layout["gateway"], "dev", NEAR)
    child.stdin.write("go\n")
    child.stdin.flush()
    if child.stdout.readline().strip() != "listening":
        print("the hosts' listeners did not start", file=sys.stderr)
        return 1
    # The kernel reports the link up a little later; "ready" waits for it, so nothing changes after.
    if not wait_until_up(NEAR):
        print(f"{NEAR} did not come up", file=sys.stderr)
        return 1
    say("ready")
    watched = [sys.stdin.fileno(), child.stdout.fileno()]
    while True:
        readable, _, _ = select.select(watched, [], [])
        if sys.stdin.fileno() in readable and not os.read(sys.stdin.fileno(), 4096):
            break
        if child.stdout.fileno() in readable:
            # Nothing is left in the reader's buffer past "listening", so raw reads see every line.
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                break
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
    child.stdin.close()
    child.wait(timeout=10)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--hosts":
        hosts(json.loads(sys.argv[2]))
    elif len(sys.argv) == 2:
        sys.exit(scanner(sys.argv[1]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
