#!/usr/bin/env python3
"""A large share beside eiskaltdcpp-daemon, on loopback, in the same run.

Runs inside a loopback-only network namespace (it re-runs itself through scripts/netns.sh).
Both programs share the same --files small files (500 to a folder) and are measured RUNS
times; each line prints min-max of this program, of eiskalt, and the ratio of the medians.

  bench/share-scale-bench.py [--files N] [--runs N]

hash time        from the share request until the whole share is hashed
peak memory      the process's peak resident memory (VmHWM) once hashed
memory after     resident memory once a third client (eiskalt) fetched its file list
list fetch       the list fetched
restart to API   from the start of the process until the local API answers
restart to hub   from the start until the hub lists the nick (eiskalt: joined by its API)
worst /status    this program's slowest /status reply (asked every 10 ms) while hashing
                 and while the list is fetched

With --busy, this program alone on a busy machine instead: stress-ng --cpu on every core,
a fresh engine each run is polled as the page does (/status then /share/list every 50 ms)
for a quarter of --window before anything is shared, then shares the --files files and,
while they hash, the polls are timed for --window seconds; half-way a second
folder is shared, timed from its /share/add until the answer (share.xml then holds it).
Each run prints its figures with the load average at that moment.

  bench/share-scale-bench.py --busy [--files N] [--runs N] [--window S]

QUARN_BENCH_BUILD: build folder holding bench/BenchHost (default build/bench; built when missing).
"""
import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

import benchlib

tb = benchlib.transfer_bench()


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024 / 1e6
    return 0


def start_eiskalt_again(peer):
    """The same daemon folder started again, its settings and share as it left them."""
    peer.log = open(os.path.join(peer.folder, "daemon-output.log"), "a")
    peer.rpc_port = tb.free_port()
    peer.proc = tb.spawn([tb.EISKALT, "-c", peer.folder, "-l", peer.folder, "-L", "127.0.0.1",
                          "-P", str(peer.rpc_port)], stdout=peer.log, stderr=peer.log)


class ShareBench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="quarn-share-bench-")
        self.host = os.path.join(args.build, "bench", "BenchHost")
        self.rows = []
        self.counter = 0
        self.many = os.path.join(self.tmp, "many")
        for i in range(args.files):
            d = os.path.join(self.many, f"d{i // 500}")
            if i % 500 == 0:
                os.makedirs(d)
            with open(os.path.join(d, f"file-{i:06}.txt"), "w") as f:
                f.write(f"small file {i}\n" * 4)
        self.total = sum(os.path.getsize(os.path.join(b, n)) for b, _, names in os.walk(self.many) for n in names)
        self.hub = tb.Hub(self.host)
        self.fetcher = None
        if not args.busy:
            self.fetcher = tb.Eiskalt(self.folder("fetcher"), "fetcher", self.hub)
            self.fetcher.join()

    folder = tb.Bench.folder
    row = tb.Bench.row

    def sees(self, nick):
        return nick in json.dumps(self.fetcher.call("hub.getusers", huburl=self.hub.url, separator=";"))

    def fetch_list(self, nick):
        """The fetcher downloads nick's file list; seconds until it is on its disk."""
        start = time.monotonic()
        self.fetcher.call("list.download", huburl=self.hub.url, nick=nick)
        if not tb.wait_until(lambda: nick + "." in json.dumps(self.fetcher.call("list.local", separator=";")), 300, 0.05):
            print(f"    no file list of {nick}", flush=True)
            return None
        return time.monotonic() - start

    def measure_list_fetch(self, pid, nick, figures):
        """Peak memory once hashed and saved, then the list fetch and the memory after it."""
        time.sleep(2)
        figures["peak"].append(peak_rss_mb(pid))
        fetched = self.fetch_list(nick)
        if fetched is not None:
            figures["fetch"].append(fetched)
        time.sleep(1)
        figures["after"].append(tb.rss_mb(pid))

    def run_ours(self, figures):
        folder = self.folder("engine")
        engine = tb.Engine(self.host, folder, self.hub, nick="quarn")
        tb.wait_until(lambda: self.sees("quarn"), 30, 0.05)
        pinger = tb.Pinger(engine)
        start = time.monotonic()
        engine.get("/share/add", name="many", path=self.many + "/")
        tb.wait_until(lambda: engine.share_size() >= self.total, 1200, 0.05)
        figures["hash"].append(time.monotonic() - start)
        figures["worst_hash"].append(pinger.stop())
        pinger = tb.Pinger(engine)
        self.measure_list_fetch(engine.proc.pid, "quarn", figures)
        figures["worst_fetch"].append(pinger.stop())
        engine.stop()
        tb.wait_until(lambda: not self.sees("quarn"), 30, 0.05)

        start = time.monotonic()
        engine = tb.Engine(self.host, folder, self.hub, nick="quarn")
        figures["api"].append(time.monotonic() - start)
        tb.wait_until(lambda: self.sees("quarn"), 30, 0.01)
        figures["hub"].append(time.monotonic() - start)
        ok = tb.wait_until(lambda: engine.share_size() >= self.total, 60, 0.05)
        if not ok:
            print("    the share did not come back after the restart", flush=True)
        engine.stop()
        tb.wait_until(lambda: not self.sees("quarn"), 30, 0.05)

    def run_eiskalt(self, figures):
        # Active, as the engine is: the passive fetcher could not reach a passive sharer.
        peer = tb.Eiskalt(self.folder("sharer"), "sharer", self.hub, active=True)
        peer.join(["sharer"])
        start = time.monotonic()
        peer.call("share.add", directory=self.many + "/", virtname="many")
        peer.call("share.refresh")
        time.sleep(1)
        tb.wait_until(peer.hashed, 1200, 0.05)
        figures["hash"].append(time.monotonic() - start)
        self.measure_list_fetch(peer.proc.pid, "sharer", figures)
        peer.stop()
        tb.wait_until(lambda: not self.sees("sharer"), 30, 0.05)

        start = time.monotonic()
        start_eiskalt_again(peer)
        tb.wait_until(lambda: "result" in peer.call("show.version"), 60, 0.01)
        figures["api"].append(time.monotonic() - start)
        peer.call("hub.add", huburl=self.hub.url, enc="")
        tb.wait_until(lambda: self.sees("sharer"), 60, 0.01)
        figures["hub"].append(time.monotonic() - start)
        peer.stop()
        tb.wait_until(lambda: not self.sees("sharer"), 30, 0.05)

    def run_busy(self):
        """The page's polls and a second /share/add while the share hashes, beside stress-ng."""
        cores = os.cpu_count()
        stress = tb.spawn(["stress-ng", "--cpu", str(cores), "--timeout", "0"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
        figures = {"idle": [], "status": [], "list": [], "add": [], "first": []}
        try:
            time.sleep(2)
            for n in range(self.args.runs):
                self.busy_run(n + 1, figures)
        finally:
            stress.kill()
            stress.wait()
        files = self.args.files
        self.row(f"worst /status before anything is shared, stress-ng --cpu {cores}", figures["idle"], [], "ms")
        self.row(f"worst /status while {files} files hash, stress-ng --cpu {cores}", figures["status"], [], "ms")
        self.row("worst /share/list meanwhile", figures["list"], [], "ms")
        self.row("first /share/add answered", figures["first"], [], "s", "{:.2f}")
        self.row("second /share/add while the first hashes, answered", figures["add"], [], "s", "{:.2f}")

    def busy_run(self, n, figures):
        second = os.path.join(self.tmp, f"second-{n}")
        os.makedirs(second)
        with open(os.path.join(second, "one.txt"), "w") as f:
            f.write("one file\n")
        engine = tb.Engine(self.host, self.folder("busy"), self.hub, nick=f"busy{n}")
        # The machine's own share of the figure: the same polls before anything is shared.
        pinger = tb.Pinger(engine, every=0.05, also=("/share/list",))
        time.sleep(self.args.window / 4)
        figures["idle"].append(pinger.stop())
        load_idle = os.getloadavg()
        pinger = tb.Pinger(engine, every=0.05, also=("/share/list",))
        start = time.monotonic()
        status = engine.get("/share/add", name="many", path=self.many + "/")[0]
        figures["first"].append(time.monotonic() - start)
        time.sleep(self.args.window / 2)
        hashing = 0 < engine.share_size() < self.total
        start = time.monotonic()
        second_status = engine.get("/share/add", name="second", path=second + "/")[0]
        added = time.monotonic() - start
        figures["add"].append(added)
        load_at_add = os.getloadavg()
        time.sleep(self.args.window / 2)
        figures["status"].append(pinger.stop())
        figures["list"].append(pinger.worst("/share/list"))
        shared = engine.share_size()
        engine.stop()
        print(f"  run {n}: worst /status before sharing {figures['idle'][-1]:.0f} ms (load {load(load_idle)});"
              f" worst /status {figures['status'][-1]:.0f} ms, worst /share/list {figures['list'][-1]:.0f} ms"
              f" (load {load()}); first /share/add {status} in {figures['first'][-1]:.2f} s; second /share/add"
              f" {second_status} in {added:.2f} s (load {load(load_at_add)}, the first still hashing: {hashing});"
              f" {100 * shared / self.total:.1f} % of the bytes hashed in {self.args.window:.0f} s", flush=True)

    def run(self):
        if self.args.busy:
            self.run_busy()
            return
        names = ("hash", "peak", "fetch", "after", "api", "hub", "worst_hash", "worst_fetch")
        ours = {k: [] for k in names}
        ref = {k: [] for k in names}
        for n in range(self.args.runs):
            print(f"run {n + 1}", flush=True)
            self.run_ours(ours)
            self.run_eiskalt(ref)
        files = self.args.files
        self.row(f"hash time, {files} files", ours["hash"], ref["hash"], "s", ref_name="eiskalt")
        self.row("peak memory", ours["peak"], ref["peak"], "MB", ref_name="eiskalt")
        self.row("list fetch", ours["fetch"], ref["fetch"], "s", "{:.2f}", ref_name="eiskalt")
        self.row("memory after a list fetch", ours["after"], ref["after"], "MB", ref_name="eiskalt")
        self.row("restart to API", ours["api"], ref["api"], "s", "{:.2f}", ref_name="eiskalt")
        self.row("restart to hub", ours["hub"], ref["hub"], "s", "{:.2f}", ref_name="eiskalt")
        self.row("worst /status while hashing", ours["worst_hash"], [], "ms")
        self.row("worst /status while the list is fetched", ours["worst_fetch"], [], "ms")

    def finish(self):
        if self.fetcher:
            self.fetcher.stop()
        self.hub.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        tb.print_table(f"{self.args.files} shared files, {self.args.runs} runs each", self.rows)


def load(average=None):
    """The load average over 1, 5 and 15 minutes, as uptime gives it."""
    return ", ".join(f"{v:.2f}" for v in (average or os.getloadavg()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--busy", action="store_true", help="this program alone beside stress-ng (see above)")
    parser.add_argument("--window", type=float, default=60, help="seconds of polling in each --busy run")
    args = tb.parse_args(parser)
    tb.enter_netns(args, nginx=False)
    bench = ShareBench(args)
    try:
        bench.run()
    finally:
        tb.reap_children()
        bench.finish()


if __name__ == "__main__":
    main()
