#!/usr/bin/env python3
"""The engine on PtokaX with its $MyINFO flood rule scaled to 10 in 300 s, for 20 minutes,
its share changing once a minute. Prints how many $MyINFOs the hub counted, the most in
any 300-s window, and whether the hub threw the engine out.

Runs inside a loopback-only network namespace (it re-runs itself through scripts/netns.sh).

  bench/myinfo-flood-bench.py [--minutes N] [--build DIR]

QUARN_BENCH_BUILD: build folder holding bench/BenchHost (default build/bench; built when missing).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import benchlib

RULE_COUNT, RULE_SECONDS = 10, 300
NICK = "tamsken_user"

tb = benchlib.transfer_bench()


def ours(hub):
    """(hub time, hook, data) of every command our nick sent, and its connects and leaves."""
    return [(t, hook, data) for t, nick, hook, data in hub.log() if nick == NICK]


def most_in_window(times, seconds):
    best, start = 0, 0
    for end in range(len(times)):
        while times[end] - times[start] >= seconds:
            start += 1
        best = max(best, end - start + 1)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=int, default=20)
    args = tb.parse_args(parser)
    tb.enter_netns(args, nginx=False)
    host = os.path.join(args.build, "bench", "BenchHost")

    tmp = tempfile.mkdtemp(prefix="myinfo-bench.")
    hub = engine = None
    try:
        # PtokaX's rule 2 (30 in 900 s by default) scaled down; rule 1 (6 in 60 s) as shipped.
        hub = benchlib.PtokaX(os.path.join(tmp, "hub"), f"MyINFOMessages2={RULE_COUNT} MyINFOTime2={RULE_SECONDS}")
        engine = tb.Engine(host, os.path.join(tmp, "engine"), hub, nick=NICK, mode="passive")
        if not tb.wait_until(lambda: any(h == "MyINFO" for _, h, _ in ours(hub)), 60, 0.2):
            raise RuntimeError("the engine never logged in")
        share = os.path.join(tmp, "share")
        os.makedirs(share)
        start = time.monotonic()
        for minute in range(args.minutes):
            path = os.path.join(share, f"file{minute}.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(1000 + minute))
            engine.share_file(path, tb.rhash_tth(path))
            left = start + (minute + 1) * 60 - time.monotonic()
            if left > 0:
                time.sleep(left)
            if any(h == "DISCONNECTED" for _, h, _ in ours(hub)):
                break
        rows = ours(hub)
        myinfos = [t for t, h, _ in rows if h == "MyINFO"]
        kicked = any(h == "DISCONNECTED" for _, h, _ in rows)
        elapsed = (time.monotonic() - start) / 60
        print(f"PtokaX rule {RULE_COUNT} MyINFO in {RULE_SECONDS} s, share changed once a minute "
              f"for {elapsed:.1f} min:")
        print(f"  MyINFOs the hub counted: {len(myinfos)}; most in any {RULE_SECONDS}-s window: "
              f"{most_in_window(myinfos, RULE_SECONDS)} (limit {RULE_COUNT})")
        print(f"  kicked or disconnected: {'yes' if kicked else 'no'}")
        return 1 if kicked else 0
    finally:
        if engine:
            engine.stop()
        if hub:
            hub.stop()
        tb.reap_children()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
