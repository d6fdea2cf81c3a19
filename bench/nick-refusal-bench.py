#!/usr/bin/env python3
"""The engine and eiskaltdcpp-daemon side by side on a PtokaX whose script refuses every
nick (tests/interop/ptokax/refuse-every-nick.lua), for some minutes, both with their own
defaults. Prints each one's logins and the nicks they used, as the hub logged them, and
whether the engine's conf.xml changed. Fails when the engine used more than one stand-in,
made more than 1.5 times eiskalt's logins, or changed conf.xml.

Runs inside a loopback-only network namespace (it re-runs itself through scripts/netns.sh).

  bench/nick-refusal-bench.py [--minutes N] [--build DIR]

QUARN_BENCH_BUILD: build folder holding bench/BenchHost (default build/bench; built when missing).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import benchlib

RULE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "tests/interop/ptokax/refuse-every-nick.lua")
NICK, EISKALT_NICK = "tamsken_user", "eiskalt_user"

tb = benchlib.transfer_bench()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=5)
    args = tb.parse_args(parser)
    tb.enter_netns(args, nginx=False)
    host = os.path.join(args.build, "bench", "BenchHost")

    tmp = tempfile.mkdtemp(prefix="nick-refusal-bench.")
    running = []   # stopped in reverse
    try:
        hub = benchlib.PtokaX(os.path.join(tmp, "hub"), scripts=[RULE])
        running.append(hub)
        eiskalt = tb.Eiskalt(os.path.join(tmp, "eiskalt"), EISKALT_NICK, hub)
        running.append(eiskalt)
        engine = tb.Engine(host, os.path.join(tmp, "engine"), hub, nick=NICK, mode="passive")
        running.append(engine)
        eiskalt.call("hub.add", huburl=hub.url, enc="")
        conf_path = os.path.join(tmp, "engine", "conf.xml")
        with open(conf_path) as f:
            conf = f.read()
        time.sleep(args.minutes * 60)
        with open(conf_path) as f:
            conf_changed = f.read() != conf
        logins = [nick for _, nick, hook, _ in hub.log() if hook == "ValidateNick"]
        theirs = [n for n in logins if n == EISKALT_NICK]
        ours = [n for n in logins if n != EISKALT_NICK]
        stand_ins = sorted(set(ours) - {NICK})
        ratio = len(ours) / len(theirs) if theirs else float("inf")
        print(f"PtokaX refusing every nick, {args.minutes:g} min, both clients with their defaults:")
        print(f"  eiskaltdcpp-daemon: {len(theirs)} logins, nicks: {EISKALT_NICK}")
        print(f"  engine:             {len(ours)} logins ({ratio:.2f}x eiskalt), {ours.count(NICK)} as {NICK}, "
              f"stand-ins: {', '.join(f'{n} ({ours.count(n)})' for n in stand_ins) or 'none'}")
        print(f"  engine's conf.xml changed: {'yes' if conf_changed else 'no'}")
        return 1 if len(stand_ins) > 1 or ratio > 1.5 or conf_changed else 0
    finally:
        for process in reversed(running):
            process.stop()
        tb.reap_children()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
