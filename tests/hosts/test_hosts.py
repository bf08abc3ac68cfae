"""A training job across real test hosts (make test-hosts, as root): four
training hosts and a storage host, each a network namespace of this machine
on a bridge made here (testhosts.py), the storage link 20 ms longer per round
trip. nginx and moto's S3 server run on the storage host's address; torchrun
runs one rank per training host, with c10d rendezvous across the hosts and
gloo between the ranks; each rank reads its share through a BlockReader over
ObjectRecords at the package's defaults (tests/hosts/job.py).

- two epochs: every record exactly once per epoch, each rank serving
  the contiguous share of the padded global order;
- a host killed mid-epoch: the job goes on, on the three left, from its last
  checkpoint, and the epoch completes with nothing lost and nothing twice
  beyond the padding of what was left;
- the storage host partitioned for 10 s: at the defaults (30 s a request,
  2 retries) the readers ride it out; with a 2 s timeout and no retry they
  fail with an OSError naming the object; either way the next epoch is exact.

Records per second of each host go to build/hosts/rates.json.
"""

import json
import os
import signal
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import testhosts

pytest.importorskip("torch", reason="make test-hosts installs PyTorch into .venv")
_why_not = testhosts.missing()
pytestmark = pytest.mark.skipif(_why_not is not None, reason=f"no test hosts here: {_why_not}")

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "pytorch"))
from orders import global_order, padded
from storage_servers import servers  # bench/_servers.py

from rvx import DEFAULT_BLOCK_SIZE

JOB = Path(__file__).with_name("job.py")
TRAINING = ["h0", "h1", "h2", "h3"]
STORAGE = "s0"
DELAY_MS = 20
RECORD_BYTES, SEED = 256, 11  # as in job.py
SHARDS, SHARD_RECORDS = 128, 1024
RECORDS = SHARDS * SHARD_RECORDS
# moto's S3 server answers about a hundred range requests a second here, so
# the S3 job reads the first shards only.
S3_SHARDS = 16
BUCKET = "rvx-hosts"
HTTP_PORT, S3_PORT, RDZV_PORT = 8080, 5000, 29400
JOB_SECONDS = 180  # the longest any one job may take here
RATES = ROOT / "build" / "hosts" / "rates.json"


def shard_bytes(number):
    """Shard `number`: records number * SHARD_RECORDS ..., each 32 words of its id."""
    ids = np.arange(number * SHARD_RECORDS, (number + 1) * SHARD_RECORDS, dtype="<u8")
    return np.repeat(ids, RECORD_BYTES // 8).tobytes()


class Cluster:
    def __init__(self, net, directory):
        self.net = net
        self.directory = directory
        storage = net.address[STORAGE]
        names = [f"shards/part-{number:04d}.bin" for number in range(SHARDS)]
        self.urls = {"http": directory / "http.json", "s3": directory / "s3.json"}
        self.urls["http"].write_text(json.dumps([f"http://{storage}:{HTTP_PORT}/{name}" for name in names]))
        self.urls["s3"].write_text(json.dumps([f"s3://{BUCKET}/{name}" for name in names[:S3_SHARDS]]))
        self.endpoint = f"http://{storage}:{S3_PORT}"


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    directory = tmp_path_factory.mktemp("hosts")
    www = directory / "www"
    (www / "shards").mkdir(parents=True)
    for number in range(SHARDS):
        (www / "shards" / f"part-{number:04d}.bin").write_bytes(shard_bytes(number))
    # A terminated run still removes its hosts: SIGTERM unwinds like an error.
    previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    testhosts.clean_stale()
    try:
        with testhosts.Network(TRAINING, storage=STORAGE, delay_ms=DELAY_MS) as net:
            storage = net.address[STORAGE]
            state = directory / "nginx"
            state.mkdir()
            (state / "nginx.conf").write_text(servers.NGINX_CONFIG.format(
                state=state, user="user root;", host=storage, port=HTTP_PORT, root=www))
            net.popen(STORAGE, [servers.nginx_binary(), "-p", state, "-e", state / "error.log",
                                "-c", state / "nginx.conf"], stdout=open(state / "out.log", "w"),
                      stderr=open(state / "out.log", "a"))
            moto_log = open(directory / "moto.log", "w")
            net.popen(STORAGE, [sys.executable, "-m", "moto.server", "-H", storage, "-p", S3_PORT],
                      stdout=moto_log, stderr=moto_log, env=dict(os.environ, **CREDENTIALS))
            for port in (HTTP_PORT, S3_PORT):
                net.wait_for_port(TRAINING[0], storage, port)
            net.run(STORAGE, [sys.executable, "-c", UPLOAD, f"http://{storage}:{S3_PORT}", BUCKET, www / "shards"],
                    timeout=120)
            yield Cluster(net, directory)
    finally:
        signal.signal(signal.SIGTERM, previous)


CREDENTIALS = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
               "AWS_DEFAULT_REGION": "us-east-1", "AWS_REGION": "us-east-1"}

UPLOAD = """\
import sys
from pathlib import Path
import boto3
endpoint, bucket, folder = sys.argv[1], sys.argv[2], Path(sys.argv[3])
client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                      aws_access_key_id="testing", aws_secret_access_key="testing")
client.create_bucket(Bucket=bucket)
for path in sorted(folder.iterdir()):
    client.put_object(Bucket=bucket, Key=f"shards/{path.name}", Body=path.read_bytes())
"""


# torchrun's agents. Rank 0 of each round hosts a new store for the workers'
# process group: the store the agents share otherwise outlives a round, and
# the workers of the next one would read their predecessors' addresses from
# it (gloo then connects to ranks that are gone).
AGENT_ENV = {"TORCH_DISABLE_SHARE_RDZV_TCP_STORE": "1", "OMP_NUM_THREADS": "1"}
# A dead host leaves the rendezvous after 3 missed heartbeats of 1 s; a round
# closes 5 s after its smallest size has joined (all four start together).
RDZV_CONF = "last_call_timeout=5,join_timeout=60,keep_alive_interval=1,keep_alive_max_attempt=3"


class Job:
    """torchrun on each of `hosts`, with c10d rendezvous on the first one's
    address (its agent holds the store: that host must live)."""

    def __init__(self, cluster, out, store, hosts=TRAINING, nnodes="4", max_restarts=0, args=()):
        self.cluster, self.out, self.hosts = cluster, out, list(hosts)
        net = cluster.net
        out.mkdir(exist_ok=True)
        endpoint = f"{net.address[hosts[0]]}:{RDZV_PORT}"
        job = ["--urls", cluster.urls[store], "--out", out, *args]
        if store == "s3":
            job += ["--endpoint", cluster.endpoint]
        self.processes = {}
        for host in self.hosts:
            env = dict(os.environ, **CREDENTIALS, **AGENT_ENV, GLOO_SOCKET_IFNAME=testhosts.INTERFACE,
                       RVX_TEST_HOST=host)
            log = open(out / f"torchrun-{host}.log", "w")
            command = [sys.executable, "-m", "torch.distributed.run", f"--nnodes={nnodes}", "--nproc-per-node=1",
                       "--rdzv-backend=c10d", f"--rdzv-endpoint={endpoint}", f"--rdzv-id={out.name}",
                       f"--rdzv-conf=is_host={int(host == hosts[0])},{RDZV_CONF}",
                       f"--local-addr={net.address[host]}", f"--max-restarts={max_restarts}",
                       "--monitor-interval=0.5", JOB, *job]
            self.processes[host] = net.popen(host, command, stdout=log, stderr=log, env=env)

    def logs(self):
        return "\n".join(f"--- {path.name}\n{path.read_text(errors='replace')[-3000:]}"
                         for path in sorted(self.out.glob("*.log")))

    def wait(self, hosts=None):
        """Waits (bounded) until the torchrun of each of `hosts` has ended
        well; fails the test, stopping the job, as soon as one fails."""
        hosts = hosts or self.hosts
        deadline = time.monotonic() + JOB_SECONDS
        while True:
            codes = {host: self.processes[host].poll() for host in hosts}
            if all(code == 0 for code in codes.values()):
                return
            failed = any(code not in (None, 0) for code in codes.values())
            if failed or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"the job {'failed' if failed else f'did not end within {JOB_SECONDS} s'}: "
                            f"{codes}\n{self.logs()}")
            time.sleep(0.1)

    def stop(self):
        for host in self.hosts:
            self.cluster.net.kill(host)

    def progress(self):
        """{rank: progress} of the ranks that have written one."""
        found = {}
        for path in self.out.glob("progress-rank*.json"):
            found[int(path.stem.removeprefix("progress-rank"))] = json.loads(path.read_text())
        return found

    def wait_for(self, condition, what, seconds=120):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition(self.progress()):
                return
            if any(process.poll() is not None for process in self.processes.values()):
                break
            time.sleep(0.05)
        self.stop()
        pytest.fail(f"the job never reached {what}:\n{self.logs()}")

    def checkpoints(self):
        return [json.loads(path.read_text()) for path in sorted(self.out.glob("ckpt-*.json"))]

    def trained(self, epoch, world):
        """What each rank trained on in `epoch` with `world` ranks, in order."""
        ranks = [[] for _ in range(world)]
        for checkpoint in self.checkpoints():
            if checkpoint["epoch"] == epoch and checkpoint["world"] == world:
                for rank, ids in enumerate(checkpoint["trained"]):
                    ranks[rank] += ids
        return ranks


def shares(order, world):
    """The documented rank shares: contiguous parts of the padded order."""
    whole = padded(order, world)
    length = len(whole) // world
    return [whole[rank * length:(rank + 1) * length] for rank in range(world)]


def order(epoch, records=RECORDS):
    return global_order(records, DEFAULT_BLOCK_SIZE, SEED, epoch)


def records_of(store):
    return (S3_SHARDS if store == "s3" else SHARDS) * SHARD_RECORDS


def record_rates(store, job):
    """Appends each host's records per second, by epoch, to RATES."""
    rates = json.loads(RATES.read_text()) if RATES.exists() else {}
    found = [json.loads(path.read_text()) for path in sorted(job.out.glob("rate-*.json"))]
    rates[store] = {"delay_ms": DELAY_MS, "records": records_of(store), "record_bytes": RECORD_BYTES,
                    "hosts": {}}
    for rate in found:
        rates[store]["hosts"].setdefault(rate["host"], []).append(round(rate["records"] / rate["seconds"]))
    RATES.parent.mkdir(parents=True, exist_ok=True)
    RATES.write_text(json.dumps(rates, indent=1, sort_keys=True))


@pytest.mark.parametrize("store", ["http", "s3"])
def test_two_epochs_serve_every_record_once_in_the_documented_shares(cluster, tmp_path, store):
    job = Job(cluster, tmp_path / "job", store)
    job.wait()
    hosts = {host for checkpoint in job.checkpoints() for host in checkpoint["hosts"]}
    assert hosts == set(TRAINING)
    for epoch in (0, 1):
        assert job.trained(epoch, 4) == shares(order(epoch, records_of(store)), 4)
    record_rates(store, job)


def test_a_host_killed_mid_epoch_resumes_on_the_three_left(cluster, tmp_path):
    job = Job(cluster, tmp_path / "job", "http", nnodes="3:4", max_restarts=2,
              args=["--step-seconds", 0.01, "--checkpoint-every", 32])
    share = RECORDS // 4
    job.wait_for(lambda ranks: len(ranks) == 4 and all(p["epoch"] == 0 and p["records"] >= share * 0.4
                                                       for p in ranks.values()), "40% of epoch 0")
    cluster.net.kill("h3")  # not h0: its agent holds the rendezvous store
    job.wait(TRAINING[:3])

    checkpoints = job.checkpoints()
    assert [c["world"] for c in checkpoints] == sorted((c["world"] for c in checkpoints), reverse=True)
    assert {tuple(sorted(c["hosts"])) for c in checkpoints if c["world"] == 3} == {tuple(TRAINING[:3])}
    # Before the kill: each rank trained on the start of its share of 4.
    before = job.trained(0, 4)
    counts = {len(ids) for ids in before}
    assert len(counts) == 1 and 0 < counts.pop() < share
    for trained, expected in zip(before, shares(order(0), 4)):
        assert trained == expected[:len(trained)]
    # After it: what no rank had trained on, dealt to three ranks afresh.
    done = {i for ids in before for i in ids}
    rest = [i for i in order(0) if i not in done]
    after = job.trained(0, 3)
    assert after == shares(rest, 3)
    served = [i for ids in before + after for i in ids]
    assert set(served) == set(range(RECORDS))
    assert len(served) - RECORDS == len(padded(rest, 3)) - len(rest) < 3  # only the padding comes twice
    # The next epoch is whole, on three ranks.
    assert job.trained(1, 3) == shares(order(1), 3)


@pytest.mark.parametrize("timeouts", ["defaults", "short"])
def test_storage_partitioned_for_ten_seconds(cluster, tmp_path, timeouts):
    healed = tmp_path / "healed"
    args = ["--step-seconds", 0.01, "--wait-for", healed]
    if timeouts == "short":
        args += ["--timeout", 2, "--retries", 0]
    job = Job(cluster, tmp_path / "job", "http", args=args)
    job.wait_for(lambda ranks: len(ranks) == 4 and all(p["epoch"] == 0 and p["records"] >= 4096
                                                       for p in ranks.values()), "4,096 records of epoch 0")
    cluster.net.partition(STORAGE)
    try:
        time.sleep(10)
    finally:
        cluster.net.heal(STORAGE)
    healed.touch()
    job.wait()

    errors = [json.loads(path.read_text()) for path in sorted(job.out.glob("error-rank*.json"))]
    if timeouts == "defaults":
        assert errors == []  # rode it out: each request retried within 30 s x 3
        assert job.trained(0, 4) == shares(order(0), 4)
    else:
        assert errors, "no reader failed with a 2 s timeout against a 10 s partition"
        storage = f"http://{cluster.net.address[STORAGE]}:{HTTP_PORT}/shards/part-"
        for error in errors:
            assert error["epoch"] == 0 and error["type"] == "OSError", error
            assert error["message"].startswith(storage), error
            assert "failed" in error["message"]
        assert job.trained(0, 4) == [[]] * 4  # no checkpoint of the failed epoch
    assert job.trained(1, 4) == shares(order(1), 4)


TIMED_OUT_READ = """\
import sys
from rvx import ObjectRecords
read = ObjectRecords([sys.argv[1]], 256, sizes=[int(sys.argv[2])], timeout=1, retries=0)
try:
    read(0, 1)
except OSError as error:
    print(error)
"""


@pytest.mark.xfail(strict=True, reason=(
    "rvx.ObjectRecords keeps only the first line of obstore's error, which for a request that ran out of its "
    "time reads 'error sending request' or 'request or response body error': the OSError names the object and "
    "the range but never says that the request timed out (obstore's error kind is Timeout)"))
def test_a_read_that_runs_out_of_time_says_so(cluster):
    url = json.loads(cluster.urls["http"].read_text())[0]
    cluster.net.partition(STORAGE)
    try:
        message = cluster.net.run(TRAINING[0], [sys.executable, "-c", TIMED_OUT_READ, url,
                                                SHARD_RECORDS * RECORD_BYTES], timeout=60)
    finally:
        cluster.net.heal(STORAGE)
    assert message.startswith(url)
    assert "timed out" in message.lower() or "timeout" in message.lower(), message
