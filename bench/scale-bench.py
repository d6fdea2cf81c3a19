#!/usr/bin/env python3
"""A long queue and a slow download folder, beside eiskaltdcpp-daemon, on loopback.

Runs inside a loopback-only network namespace (it re-runs itself through scripts/netns.sh)
and uses the processes and helpers of bench/transfer-bench.py. Every figure is measured in
the same run; lines print min-max over the runs and the ratio of the medians.

  bench/scale-bench.py [--adds N] [--runs N] [--size MiB] [--only queue,slow,limit]
                       [--limits QUEUED:FDS,...]

queue  --adds downloads added one at a time (as the page adds them; eiskalt: queue.add
       over JSON-RPC), then by 8 clients side by side; /downloads with that queue beside
       eiskalt's queue.list; the worst /status (asked every 10 ms) during the adds
slow   a download folder on a slow disk: every write to it takes its bytes at 5 MB/s and
       every fsync 1 s, one at a time (an LD_PRELOAD shim built here, as no FUSE or
       dm-delay is at hand). The engine downloads a --size MiB file from an eiskalt source
       into it; the answer times of /downloads/add, /downloads/del and the time to stop,
       and the worst /status during each
limit  a queue far past the descriptor limit (soft = hard, for each QUEUED:FDS of
       --limits): the adds by 8 clients (eiskalt: queue.add), how many were answered 200
       without a data file, then a start after a stop on that queue: the seconds to come up,
       to be logged in to the hub, what the queue lists, and the download of a new --size
       MiB file from an eiskalt source

QUARN_BENCH_BUILD: build folder holding bench/BenchHost (default build/bench; built when missing).
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import threading
import time

import benchlib

tb = benchlib.transfer_bench()

SLOW_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* One device: writes take their bytes at SLOW_RATE bytes/s, an fsync SLOW_SYNC s, one
   at a time, for files below SLOW_DIR. */
static pthread_mutex_t disk = PTHREAD_MUTEX_INITIALIZER;

static int isSlow(int fd)
{
    const char* dir = getenv("SLOW_DIR");
    char link[64], target[4096];
    if (!dir)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = 0;
    return strncmp(target, dir, strlen(dir)) == 0;
}

static void busy(double seconds)
{
    struct timespec ts = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    pthread_mutex_lock(&disk);
    nanosleep(&ts, NULL);
    pthread_mutex_unlock(&disk);
}

static double rate(void) { const char* r = getenv("SLOW_RATE"); return r ? atof(r) : 5e6; }
static double syncTime(void) { const char* s = getenv("SLOW_SYNC"); return s ? atof(s) : 1.0; }

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef int (*SyncFn)(int);

ssize_t write(int fd, const void* b, size_t n)
{
    static WriteFn real;
    if (!real) real = (WriteFn)dlsym(RTLD_NEXT, "write");
    if (isSlow(fd)) busy(n / rate());
    return real(fd, b, n);
}
ssize_t pwrite(int fd, const void* b, size_t n, off_t o)
{
    static PwriteFn real;
    if (!real) real = (PwriteFn)dlsym(RTLD_NEXT, "pwrite");
    if (isSlow(fd)) busy(n / rate());
    return real(fd, b, n, o);
}
ssize_t pwrite64(int fd, const void* b, size_t n, off_t o)
{
    static PwriteFn real;
    if (!real) real = (PwriteFn)dlsym(RTLD_NEXT, "pwrite64");
    if (isSlow(fd)) busy(n / rate());
    return real(fd, b, n, o);
}
int fsync(int fd)
{
    static SyncFn real;
    if (!real) real = (SyncFn)dlsym(RTLD_NEXT, "fsync");
    if (isSlow(fd)) busy(syncTime());
    return real(fd);
}
int fdatasync(int fd)
{
    static SyncFn real;
    if (!real) real = (SyncFn)dlsym(RTLD_NEXT, "fdatasync");
    if (isSlow(fd)) busy(syncTime());
    return real(fd);
}
"""


class StatusProbe:
    """Asks /status every 10 ms on a connection of its own; keeps the slowest answer."""

    def __init__(self, engine):
        self.engine, self.worst, self.stopped = engine, 0.0, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.engine.port, timeout=60)
        path = self.engine.url("/status")[len(f"http://127.0.0.1:{self.engine.port}"):]
        while not self.stopped:
            t0 = time.monotonic()
            try:
                conn.request("GET", path)
                conn.getresponse().read()
            except (OSError, http.client.HTTPException):
                return   # the engine went away
            self.worst = max(self.worst, time.monotonic() - t0)
            time.sleep(0.01)

    def stop(self):
        self.stopped = True
        self.thread.join(5)
        return self.worst * 1000


def api_path(engine, route, **query):
    return engine.url(route, **query)[len(f"http://127.0.0.1:{engine.port}"):]


def timed_get(engine, route, **query):
    conn = http.client.HTTPConnection("127.0.0.1", engine.port, timeout=120)
    t0 = time.monotonic()
    conn.request("GET", api_path(engine, route, **query))
    response = conn.getresponse()
    response.read()
    return response.status, time.monotonic() - t0


class ScaleBench(tb.Bench):
    def __init__(self, args):
        args.files = 0
        super().__init__(args)

    def _adds(self, engine, tths, clients):
        """Adds every TTH, split over `clients` keep-alive connections; seconds and statuses."""
        statuses = []

        def worker(part):
            conn = http.client.HTTPConnection("127.0.0.1", engine.port, timeout=120)
            for i, tth in part:
                conn.request("GET", api_path(engine, "/downloads/add", xt="urn:tree:tiger:" + tth,
                                             dn=f"file{i}.bin", xl=1000 + i))
                response = conn.getresponse()
                response.read()
                statuses.append(response.status)

        parts = [list(enumerate(tths))[c::clients] for c in range(clients)]
        threads = [threading.Thread(target=worker, args=(p,)) for p in parts]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.monotonic() - t0, statuses

    # --adds downloads, /downloads with them, the worst /status meanwhile; eiskalt alike.
    def queue(self):
        n = self.args.adds
        ours1, ours8, ref, lists, ref_lists, worst, not_ok = [], [], [], [], [], [], []
        for run in range(self.args.runs):
            tths = [tb.fake_tth(run * 1000000 + i) for i in range(n)]
            engine = tb.Engine(self.host, self.folder("engine"), self.hub)
            try:
                probe = StatusProbe(engine)
                seconds, statuses = self._adds(engine, tths, 1)
                worst.append(probe.stop())
                ours1.append(seconds)
                not_ok.append(sum(1 for s in statuses if s != 200))
                lists.append(statistics.median(timed_get(engine, "/downloads")[1] * 1000 for _ in range(10)))
                more = [tb.fake_tth(run * 1000000 + 500000 + i) for i in range(n)]
                seconds, statuses = self._adds(engine, more, 8)
                ours8.append(seconds)
                not_ok[-1] += sum(1 for s in statuses if s != 200)
            finally:
                engine.stop()

            peer = tb.Eiskalt(self.folder("eiskalt"), "eiskalt", self.hub)
            try:
                target = os.path.join(peer.folder, "downloads") + "/"
                t0 = time.monotonic()
                for i, tth in enumerate(tths):
                    peer.call("queue.add", directory=target, filename=f"file{i}.bin", size=1000 + i, tth=tth)
                ref.append(time.monotonic() - t0)
                samples = []
                for _ in range(10):
                    t0 = time.monotonic()
                    peer.call("queue.list", separator=";")
                    samples.append((time.monotonic() - t0) * 1000)
                ref_lists.append(statistics.median(samples))
            finally:
                peer.stop()
        self.row(f"{n} adds one at a time", ours1, ref, "s", "{:.2f}", "eiskalt")
        self.row(f"{n} more adds by 8 clients side by side", ours8, ref, "s", "{:.2f}", "eiskalt one at a time")
        self.row(f"/downloads with {n} queued (eiskalt: queue.list)", lists, ref_lists, "ms", "{:.0f}", "eiskalt")
        self.row("worst /status during the adds", worst, [], "ms", "{:.0f}")
        self.row("adds not answered 200", not_ok, [], "", "{:.0f}")

    # A queue many times the descriptor limit, then a start on it; eiskalt alike.
    def limit(self):
        source = self.source()
        for case in self.args.limits.split(","):
            queued, fds = (int(x) for x in case.split(":"))
            label = f"{queued} queued at {fds} descriptors"
            tths = [tb.fake_tth(7000000 + i) for i in range(queued)]
            ours = self._limit_engine(tths, fds)
            ref = self._limit_eiskalt(tths, fds)
            for key, figure, unit, fmt in (("adds", "adds by 8 clients (eiskalt: one at a time)", "s", "{:.1f}"),
                                           ("refused", "adds not answered 200", "", "{:.0f}"),
                                           ("no_file", "adds answered 200 without a data file", "", "{:.0f}"),
                                           ("start", "start after a stop, to answering", "s", "{:.1f}"),
                                           ("login", "start to logged in", "s", "{:.1f}"),
                                           ("listed", "queued downloads listed after the start", "", "{:.0f}"),
                                           ("download", f"new {self.args.size} MiB download from a source", "s", "{:.1f}")):
                self.row(f"{label}: {figure}", ours.get(key, []), ref.get(key, []), unit, fmt, "eiskalt")
        source.stop()

    def _limit_engine(self, tths, fds):
        folder = self.folder("limit-engine")
        out = {}
        engine = tb.Engine(self.host, folder, self.hub, fds=fds)
        try:
            seconds, statuses = self._adds(engine, tths, 8)
            out["adds"] = [seconds]
            answered = sum(1 for s in statuses if s == 200)
            out["refused"] = [len(statuses) - answered]
            parts = sum(1 for n in os.listdir(engine.downloads) if n.endswith(".part"))
            out["no_file"] = [max(0, answered - parts)]
        finally:
            engine.stop()
        # The source is known at the start, as after a search that found it: the new file's
        # own search would wait behind those of the whole queue.
        with open(os.path.join(folder, "data", "tamsken", "sources_cache.xml"), "w") as f:
            f.write(f'<Cache><File TTH="{self.tth}"><Nicks><Nick>source</Nick></Nicks></File></Cache>')
        t0 = time.monotonic()
        try:
            engine = tb.Engine(self.host, folder, self.hub, fds=fds)
        except RuntimeError:
            print(f"  the engine did not start again at {fds} descriptors, see {folder}/engine.log", flush=True)
            return out
        try:
            out["start"] = [time.monotonic() - t0]
            if tb.wait_until(lambda: "<HubConnection>connected" in engine.get("/status")[1], 120, 0.1):
                out["login"] = [time.monotonic() - t0]
            out["listed"] = [engine.get("/downloads")[1].count("<TTH>")]
            t0 = time.monotonic()
            engine.get("/downloads/add", **tb.magnet(self.tth, self.size))
            target = os.path.join(engine.downloads, "movie.bin")
            if tb.wait_until(lambda: os.path.exists(target) and os.path.getsize(target) == self.size, 600, 0.1):
                out["download"] = [time.monotonic() - t0]
        finally:
            engine.stop()
        return out

    def _limit_eiskalt(self, tths, fds):
        folder = self.folder("limit-eiskalt")
        out = {}
        peer = tb.Eiskalt(folder, "eiskalt", self.hub, fds=fds)
        try:
            target = os.path.join(peer.folder, "downloads") + "/"
            t0 = time.monotonic()
            refused = 0
            for i, tth in enumerate(tths):
                if "error" in peer.call("queue.add", directory=target, filename=f"file{i}.bin", size=1000 + i, tth=tth):
                    refused += 1
            out["adds"] = [time.monotonic() - t0]
            out["refused"] = [refused]
        finally:
            peer.stop()
        t0 = time.monotonic()
        try:
            peer = tb.Eiskalt(folder, "eiskalt", self.hub, fds=fds)
        except RuntimeError:
            print(f"  eiskalt did not start again at {fds} descriptors", flush=True)
            return out
        try:
            out["start"] = [time.monotonic() - t0]
            peer.join(["source"])
            if "source" in json.dumps(peer.call("hub.getusers", huburl=self.hub.url, separator=";")):
                out["login"] = [time.monotonic() - t0]
            t0 = time.monotonic()
            try:
                peer.fetch("source", "movie.bin", self.size)
            except RuntimeError as e:
                print(f"  eiskalt at {fds} descriptors: {e}", flush=True)
                return out
            done = os.path.join(folder, "downloads", "movie.bin")
            if tb.wait_until(lambda: os.path.exists(done) and os.path.getsize(done) == self.size, 600, 0.1):
                out["download"] = [time.monotonic() - t0]
        finally:
            peer.stop()
        return out

    def _shim(self):
        path = os.path.join(self.tmp, "slowdisk.so")
        if not os.path.exists(path):
            source = os.path.join(self.tmp, "slowdisk.c")
            with open(source, "w") as f:
                f.write(SLOW_SHIM)
            subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", path, source, "-ldl", "-lpthread"], check=True)
        return path

    def _slow_engine(self):
        folder = self.folder("slow-engine")
        slow = os.path.join(folder, "downloads")
        os.makedirs(slow, exist_ok=True)
        env = dict(os.environ, LD_PRELOAD=self._shim(), SLOW_DIR=slow)
        saved = os.environ.copy()
        os.environ.update(env)
        try:
            return tb.Engine(self.host, folder, self.hub)
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def _fill_disk_queue(self, engine):
        """Starts the download and waits until its writes queue up behind the slow disk."""
        engine.get("/downloads/add", **tb.magnet(self.tth, self.size))

        def flowing():
            body = engine.get("/downloads")[1]
            return "<Downloaded>" in body and int(body.split("<Speed>")[1].split("<")[0] or 0) > 0

        return tb.wait_until(flowing, 60, 0.1)

    # Add, delete and stop while a download fills a slow folder.
    def slow(self):
        peer = self.source()
        adds, dels, stops, worst_add, worst_del, worst_stop = [], [], [], [], [], []
        for run in range(self.args.runs):
            engine = self._slow_engine()
            try:
                self._fill_disk_queue(engine)
                time.sleep(3)   # the disk queue fills while the stick writes
                probe = StatusProbe(engine)
                status, seconds = timed_get(engine, "/downloads/add", xt="urn:tree:tiger:" + tb.fake_tth(run),
                                            dn="other.bin", xl=1000)
                adds.append(seconds * 1000)
                worst_add.append(probe.stop())
                probe = StatusProbe(engine)
                status, seconds = timed_get(engine, "/downloads/del", xt="urn:tree:tiger:" + self.tth)
                dels.append(seconds * 1000)
                time.sleep(0.5)
                worst_del.append(probe.stop())
                engine.stop()
                # A fresh engine: the deleted download's source waits for the next connect pass.
                engine = self._slow_engine()
                self._fill_disk_queue(engine)
                time.sleep(3)
                probe = StatusProbe(engine)
                time.sleep(0.3)
                t0 = time.monotonic()
                engine.get("/exit")
                tb.stop_process(engine.proc, 120)
                stops.append(time.monotonic() - t0)
                worst_stop.append(probe.stop())
                engine.log.close()
            finally:
                if engine.proc.poll() is None:
                    engine.stop()
        peer.stop()
        self.row("slow folder: /downloads/add answer", adds, [], "ms", "{:.0f}")
        self.row("slow folder: worst /status during the add", worst_add, [], "ms", "{:.0f}")
        self.row("slow folder: /downloads/del of the download being written", dels, [], "ms", "{:.0f}")
        self.row("slow folder: worst /status during the delete", worst_del, [], "ms", "{:.0f}")
        self.row("slow folder: /exit to the end of the process", stops, [], "s", "{:.1f}")
        self.row("slow folder: worst /status before the stop", worst_stop, [], "ms", "{:.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adds", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--size", type=int, default=256, help="MiB of the file downloaded into the slow folder")
    parser.add_argument("--only", default="queue,slow,limit")
    parser.add_argument("--limits", default="3000:1024,50000:4096", help="QUEUED:FDS cases of the limit section")
    args = tb.parse_args(parser)
    tb.enter_netns(args, nginx=False)
    tb.run(ScaleBench(args), args)


if __name__ == "__main__":
    main()
