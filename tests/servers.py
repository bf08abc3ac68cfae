"""Real servers on 127.0.0.1 for the remote-storage tests and the benchmarks
that read over the network (bench/remote.py, bench/formats.py): nginx serving
a directory (range requests built in), moto's S3 server, and a TCP proxy that
delays every request by a fixed time before forwarding it.

Each is a context manager that starts its process on a free port, waits
until it answers (bounded), and stops it on exit; nothing is left running.

    python tests/servers.py proxy LISTEN_PORT TARGET_PORT DELAY_MS

runs the proxy alone (how the context manager starts it: a process of its
own, so that its work never competes for the GIL of the process measured).
"""

from __future__ import annotations

import asyncio
import contextlib
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

HOST = "127.0.0.1"
START_SECONDS = 30.0  # longest wait for a server to answer


# Looked up once here, not in the forked child, where the dynamic loader's
# lock may be held by a thread that the fork did not copy.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def _die_with_parent() -> None:
    """In a child before exec: the kernel ends it when the process that
    started it dies, however that one dies, so no server outlives a run."""
    _prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start(args: list[str], **kwargs: object) -> subprocess.Popen[bytes]:
    return subprocess.Popen(args, preexec_fn=_die_with_parent, **kwargs)  # type: ignore[call-overload]


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return int(sock.getsockname()[1])


def wait_for_port(port: int, process: subprocess.Popen[bytes], what: str, log: Path | None = None) -> None:
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            text = log.read_text(errors="replace") if log is not None and log.exists() else ""
            raise RuntimeError(f"{what} exited with code {process.returncode} before answering:\n{text}")
        with contextlib.suppress(OSError), socket.create_connection((HOST, port), timeout=1):
            return
        time.sleep(0.05)
    raise TimeoutError(f"{what} did not answer on {HOST}:{port} within {START_SECONDS:.0f} s")


def stop(process: subprocess.Popen[bytes]) -> None:
    """Ends a process started here: a polite signal, then a kill."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


def nginx_binary() -> str | None:
    return shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx",) if os.path.exists(p)), None)


NGINX_CONFIG = """\
daemon off;
worker_processes 1;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
{user}
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    client_body_temp_path {state}/body;
    proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi;
    uwsgi_temp_path {state}/uwsgi;
    scgi_temp_path {state}/scgi;
    types {{ }}
    default_type application/octet-stream;
    server {{
        listen {host}:{port};
        root {root};
        location / {{ }}
    }}
}}
"""


@contextlib.contextmanager
def nginx(root: Path) -> Iterator[str]:
    """nginx serving the files under `root`; yields its base URL."""
    binary = nginx_binary()
    if binary is None:
        raise FileNotFoundError("nginx is not installed (Debian: apt-get install nginx-light)")
    with tempfile.TemporaryDirectory(prefix="rvx-nginx-") as state:
        port = free_port()
        # Run as root, nginx hands its workers to "nobody", who may not read
        # a private temporary directory: keep them as the user who started it.
        user = "user root;" if os.geteuid() == 0 else ""
        config = Path(state) / "nginx.conf"
        config.write_text(NGINX_CONFIG.format(state=state, user=user, host=HOST, port=port, root=Path(root).resolve()))
        log = Path(state) / "error.log"
        process = start([binary, "-p", state, "-e", str(log), "-c", str(config)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port, process, "nginx", log)
            yield f"http://{HOST}:{port}"
        finally:
            stop(process)


@contextlib.contextmanager
def moto_s3() -> Iterator[str]:
    """moto's S3 server; yields its endpoint URL. The process's environment
    gets the dummy credentials and region both clients read."""
    for name, value in (("AWS_ACCESS_KEY_ID", "testing"), ("AWS_SECRET_ACCESS_KEY", "testing"),
                        ("AWS_DEFAULT_REGION", "us-east-1"), ("AWS_REGION", "us-east-1")):
        os.environ.setdefault(name, value)
    port = free_port()
    with tempfile.NamedTemporaryFile(prefix="rvx-moto-", suffix=".log") as log:
        process = start([sys.executable, "-m", "moto.server", "-H", HOST, "-p", str(port)],
                                   stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for_port(port, process, "moto's S3 server", Path(log.name))
            yield f"http://{HOST}:{port}"
        finally:
            stop(process)


def put_objects(endpoint: str, bucket: str, objects: dict[str, bytes]) -> None:
    """Creates `bucket` on an S3 endpoint and uploads `objects` (key: data)."""
    import boto3  # moto's own dependency

    client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1")
    client.create_bucket(Bucket=bucket)
    for key, data in objects.items():
        client.put_object(Bucket=bucket, Key=key, Body=data)


@contextlib.contextmanager
def delaying_proxy(target_port: int, delay_ms: float) -> Iterator[int]:
    """A proxy on a free port that forwards to `target_port`, holding each
    request `delay_ms` before passing it on; yields its port."""
    port = free_port()
    process = start([sys.executable, __file__, "proxy", str(port), str(target_port), str(delay_ms)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, process, "the delaying proxy")
        yield port
    finally:
        stop(process)


async def _pipe(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, delay: float) -> None:
    """Copies one direction of a connection; with a delay, each chunk (a
    request: clients here send one and wait for its answer) waits first."""
    try:
        while data := await reader.read(1 << 16):
            if delay:
                await asyncio.sleep(delay)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def _serve_proxy(port: int, target: int, delay: float) -> None:
    async def connection(client_reader: asyncio.StreamReader, client_writer: asyncio.StreamWriter) -> None:
        try:
            server_reader, server_writer = await asyncio.open_connection(HOST, target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(_pipe(client_reader, server_writer, delay), _pipe(server_reader, client_writer, 0))

    server = await asyncio.start_server(connection, HOST, port, backlog=512)
    async with server:
        await server.serve_forever()


if __name__ == "__main__" and sys.argv[1:2] == ["proxy"]:
    listen, target_port, delay_ms = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    asyncio.run(_serve_proxy(listen, target_port, delay_ms / 1000))
