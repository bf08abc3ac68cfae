"""Test hosts on this machine: one network namespace per host, each joined by
a veth pair to a bridge that lives in a namespace of its own, so that no
address, link or route of these hosts exists outside the namespaces made here.

    with Network(["h0", "h1"], storage="s0", delay_ms=20) as net:
        net.popen("h0", ["python", "job.py"])
        net.partition("s0")            # drop everything to and from s0
        net.heal("s0")
        net.kill("h1")                 # SIGKILL every process of h1

The storage host's link runs through Debian's vde_switch and wirefilter
(this kernel has no netem): its veth ends on a second bridge with a tap of
a vde_switch, and wirefilter forwards between that switch and a tap on the
main bridge, holding each frame `delay_ms / 2` in each direction, so a round
trip to storage takes `delay_ms` longer. Partitions are nftables drop rules
inside the storage host's namespace.

Everything is removed on exit, also when the body fails: each namespace's
processes are killed (by the ids `ip netns pids` lists) and the namespace
deleted, which deletes its links. Names carry the creating process's id;
`python testhosts.py clean` removes the namespaces of creators that are no
longer alive (a run that was itself killed).
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PREFIX = "rvxt"
SUBNET = "10.213.0"
INTERFACE = "eth0"  # every host's own end of its link

_prctl = ctypes.CDLL(None, use_errno=True).prctl


def _die_with_parent() -> None:
    _prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: nothing outlives the test


def missing() -> str | None:
    """Why these hosts cannot be made here, or None."""
    if os.geteuid() != 0:
        return "test hosts in network namespaces need root"
    if shutil.which("ip") is None:
        return "`ip` (Debian's iproute2) is not installed"
    probe = f"{PREFIX}probe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"`ip netns add` fails here: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    for tool, package in (("vde_switch", "vde-switch"), ("wirefilter", "vde-wirefilter"), ("nft", "nftables")):
        if shutil.which(tool) is None:
            return f"`{tool}` is not installed (Debian: apt-get install {package})"
    return None


def _ip(*args: str, namespace: str | None = None) -> None:
    command = ["ip", *(("-n", namespace) if namespace else ()), *args]
    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.strip()}")


def _namespaces() -> list[str]:
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30).stdout
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


def _pids(namespace: str) -> list[int]:
    listed = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True, timeout=30)
    return [int(pid) for pid in listed.stdout.split()]


def _kill_all(namespace: str) -> None:
    """SIGKILLs every process in the namespace, until none is left (bounded)."""
    deadline = time.monotonic() + 10
    while (pids := _pids(namespace)) and time.monotonic() < deadline:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.05)


def _remove(namespace: str) -> None:
    _kill_all(namespace)
    subprocess.run(["ip", "netns", "del", namespace], capture_output=True, timeout=30)


def clean_stale() -> list[str]:
    """Removes the namespaces left by runs whose process is gone."""
    removed = []
    for namespace in _namespaces():
        match = re.fullmatch(rf"{PREFIX}(\d+)-\w+", namespace)
        if match and not Path(f"/proc/{match.group(1)}").exists():
            _remove(namespace)
            removed.append(namespace)
    return removed


class Network:
    """Hosts `names` (addresses SUBNET.11, .12, ...) and a storage host
    (SUBNET.2) whose link adds `delay_ms` to every round trip."""

    def __init__(self, names: list[str], storage: str, delay_ms: float) -> None:
        self.tag = f"{PREFIX}{os.getpid()}"
        self.hosts = list(names)
        self.storage = storage
        self.delay_ms = delay_ms
        self.address = {name: f"{SUBNET}.{11 + i}" for i, name in enumerate(names)}
        self.address[storage] = f"{SUBNET}.2"
        self._made: list[str] = []
        self._state = Path(tempfile.mkdtemp(prefix="rvx-hosts-"))

    def namespace(self, host: str) -> str:
        return self.tag if host == "" else f"{self.tag}-{host}"

    # -------------------------------------------------------------- set-up

    def __enter__(self) -> Network:
        try:
            self._up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _add(self, host: str) -> str:
        namespace = self.namespace(host)
        _ip("netns", "add", namespace)
        self._made.append(namespace)
        _ip("link", "set", "lo", "up", namespace=namespace)
        return namespace

    def _up(self) -> None:
        switch = self._add("net")
        _ip("link", "add", "br0", "type", "bridge", namespace=switch)
        _ip("link", "set", "br0", "up", namespace=switch)
        for number, host in enumerate([*self.hosts, self.storage]):
            namespace = self._add(host)
            end = f"v{number}"
            _ip("link", "add", end, "type", "veth", "peer", "name", INTERFACE, "netns", namespace, namespace=switch)
            _ip("addr", "add", f"{self.address[host]}/24", "dev", INTERFACE, namespace=namespace)
            _ip("link", "set", INTERFACE, "up", namespace=namespace)
            if host != self.storage:
                _ip("link", "set", end, "master", "br0", namespace=switch)
            else:
                self._delayed_link(switch, end)
            _ip("link", "set", end, "up", namespace=switch)
        # Static neighbours: no ARP round trip through the delayed link.
        macs = {host: self._mac(host) for host in [*self.hosts, self.storage]}
        for host in [*self.hosts, self.storage]:
            for other, mac in macs.items():
                if other != host:
                    _ip("neigh", "replace", self.address[other], "lladdr", mac, "dev", INTERFACE, "nud", "permanent",
                        namespace=self.namespace(host))

    def _mac(self, host: str) -> str:
        shown = subprocess.run(["ip", "-n", self.namespace(host), "-o", "link", "show", INTERFACE],
                               capture_output=True, text=True, timeout=30).stdout
        return shown.split("link/ether")[1].split()[0]

    def _delayed_link(self, switch: str, end: str) -> None:
        """end -- bridge brs -- tap ta (vde_switch) == wirefilter == tap tb -- br0."""
        _ip("link", "add", "brs", "type", "bridge", namespace=switch)
        _ip("link", "set", "brs", "up", namespace=switch)
        _ip("link", "set", end, "master", "brs", namespace=switch)
        sock = self._state / "switch"
        half = f"{self.delay_ms / 2:g}"
        self._run_in(switch, ["vde_switch", "--daemon", "--hub", "--tap", "ta", "--sock", str(sock)], "vde_switch")
        self._run_in(switch, ["setsid", "-f", "sh", "-c",
                              f"sleep infinity | exec wirefilter -v {sock}:tap://tb -d {half}"], "wirefilter")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            links = subprocess.run(["ip", "-n", switch, "-o", "link"], capture_output=True, text=True).stdout
            if " ta:" in links and " tb:" in links:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError(f"vde_switch and wirefilter made no taps: {self._logs()}")
        _ip("link", "set", "ta", "master", "brs", namespace=switch)
        _ip("link", "set", "tb", "master", "br0", namespace=switch)
        _ip("link", "set", "ta", "up", namespace=switch)
        _ip("link", "set", "tb", "up", namespace=switch)

    def _run_in(self, namespace: str, args: list[str], name: str) -> None:
        log = self._state / f"{name}.log"
        with open(os.devnull) as stdin, open(log, "w") as out:
            subprocess.run(["ip", "netns", "exec", namespace, *args], stdin=stdin, stdout=out, stderr=out,
                           check=True, timeout=30)

    def _logs(self) -> str:
        return "\n".join(f"{p.name}: {p.read_text(errors='replace')}" for p in self._state.glob("*.log"))

    # ------------------------------------------------------------- running

    def command(self, host: str, args: list[str]) -> list[str]:
        return ["ip", "netns", "exec", self.namespace(host), *map(str, args)]

    def popen(self, host: str, args: list[str], **kwargs: object) -> subprocess.Popen[str]:
        """Starts `args` on `host`; it dies with this process."""
        return subprocess.Popen(self.command(host, args), preexec_fn=_die_with_parent, text=True,  # type: ignore[call-overload]
                                **kwargs)

    def run(self, host: str, args: list[str], timeout: float = 60) -> str:
        """Runs `args` on `host` to its end; its output, or an error with it."""
        result = subprocess.run(self.command(host, args), capture_output=True, text=True, timeout=timeout,
                                preexec_fn=_die_with_parent)
        if result.returncode != 0:
            raise RuntimeError(f"{args} on {host} exited with {result.returncode}:\n{result.stdout}\n{result.stderr}")
        return result.stdout

    def wait_for_port(self, host: str, address: str, port: int, timeout: float = 30) -> None:
        """Waits, on `host`, until `address:port` accepts a connection."""
        code = ("import socket, sys, time\n"
                f"deadline = time.monotonic() + {timeout}\n"
                "while time.monotonic() < deadline:\n"
                "    try:\n"
                f"        socket.create_connection(({address!r}, {port}), timeout=1).close(); sys.exit(0)\n"
                "    except OSError: time.sleep(0.05)\n"
                "sys.exit(1)\n")
        if subprocess.run(self.command(host, [sys.executable, "-c", code]), timeout=timeout + 10).returncode:
            raise TimeoutError(f"nothing answered on {address}:{port} from {host} within {timeout:g} s")

    def kill(self, host: str) -> None:
        """SIGKILLs every process of `host`, as a machine that dies."""
        _kill_all(self.namespace(host))

    # -------------------------------------------------------------- faults

    def partition(self, host: str) -> None:
        """Drops every packet to and from `host` but its own loopback."""
        rules = ("table inet rvx_partition {\n"
                 "  chain input { type filter hook input priority 0; policy drop; iif lo accept; }\n"
                 "  chain output { type filter hook output priority 0; policy drop; oif lo accept; }\n"
                 "}\n")
        subprocess.run(self.command(host, ["nft", "-f", "-"]), input=rules, text=True, check=True, timeout=30)

    def heal(self, host: str) -> None:
        subprocess.run(self.command(host, ["nft", "delete", "table", "inet", "rvx_partition"]), check=True,
                       timeout=30)

    # ------------------------------------------------------------ clean-up

    def close(self) -> None:
        # The hosts first, the switch (vde_switch, wirefilter) last.
        for namespace in reversed(self._made):
            _remove(namespace)
        self._made.clear()
        shutil.rmtree(self._state, ignore_errors=True)


if __name__ == "__main__" and sys.argv[1:] == ["clean"]:
    for name in clean_stale():
        print(f"removed the stale test host {name}")
