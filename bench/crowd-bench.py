#!/usr/bin/env python3
"""Crowds of peers and local programs against one engine, on loopback.

Runs inside a loopback-only network namespace (it re-runs itself through scripts/netns.sh)
and uses the processes and helpers of bench/transfer-bench.py. Each figure is measured
once per run; lines print min-max over the runs.

  bench/crowd-bench.py [--size MiB] [--runs N] [--files N] [--rate RATE] [--only lists,download,status,play,connects]
                       [--revflood 20,500]

lists     250 peers each ask once for files.xml of a share of --files files and never
          read: growth of the engine's resident memory
download  download rate from an eiskalt source with 300 handshaken peers trickling a byte
          every 10 s, beside the rate without them (ratio: with / without)
status    /status reply times while 500 local connections trickle a byte every 10 s
play      100 players open /play of a complete file at once: how many are served whole,
          beside nginx serving the same file
connects  100 $ConnectToMe in one burst through the hub: how many peers are reached
slowlists download rate from an eiskalt source while 300 peers, each from a loopback address
          of its own (then all from one, then each on its own address having us connect to
          it through the hub), ask once for files.xml of a share of --files files and then
          read 64 bytes every 20 s, coming back when dropped; beside the rate without them
          (--slowlists picks the crowds: quiet, own, one, ctm; young and fast start the
          download while 256 of them are younger than the slow window, fast ones reading
          their list at full speed for 30 s)
ctmflood  20,000 $ConnectToMe through the hub naming one address (on four ports): the
          connections the engine opens to it in 20 s
nicklist  /status reply times while a hub of the bench's own sends a $NickList of 200,000 nicks
revflood  listed nicks (--revflood, 20 by default) send $RevConnectToMe at 20/s through the
          hub while a passive eiskalt user fetches our file list: seconds to its list, and
          the answers that went to a nick that had one while another had waited a second
          or more for its first

--rate (tc's words, e.g. 20mbit) shapes loopback during download and slowlists, so that the
link rather than a busy CPU sets the rate; each run then also times eiskalt downloading the
same file from the same source, the reference of the rate without the crowd.

QUARN_BENCH_BUILD: build folder holding bench/BenchHost (default build/bench; built when missing).
"""
import argparse
import contextlib
import itertools
import json
import os
import resource
import socket
import statistics
import subprocess
import threading
import time
import types

import benchlib

tb = benchlib.transfer_bench()

ENGINE_FILES = 1024
PEER_OPENING = "$Lock EXTENDEDPROTOCOL_peer Pk=peer|$Direction Download 100|$Key x|"


class CrowdEngine(tb.Engine):
    """The engine of transfer-bench, with a desktop session's descriptor limit."""

    def __init__(self, host, folder, hub, nick="tamsken_user", mode="active"):
        super().__init__(host, folder, hub, nick, mode)
        # A desktop session's descriptor limit, whatever this script raised its own to.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        subprocess.run(["prlimit", "--pid", str(self.proc.pid), f"--nofile={ENGINE_FILES}:{hard}"], check=True)


def connect(port, timeout=5, source=None, rcvbuf=None):
    """A connection to the engine, from the loopback address `source` when given, with a
    receive buffer of `rcvbuf` bytes when given (a reader that wants to be sent little)."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def read_available(s):
    """What has arrived; None once the other side closed."""
    data = b""
    while True:
        try:
            chunk = s.recv(1 << 16)
        except BlockingIOError:
            return data
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk


def read_until(s, marker, timeout):
    """What arrives until marker has (or the timeout passed, or the other side closed)."""
    got = b""
    end = time.monotonic() + timeout
    while marker not in got and time.monotonic() < end:
        more = read_available(s)
        if more is None:
            break
        got += more
        time.sleep(0.01)
    return got


def handshaken_peer(port, nick, source=None, rcvbuf=None):
    """A peer connection that finished the handshake wanting to download from the engine."""
    s = connect(port, source=source, rcvbuf=rcvbuf)
    s.sendall(f"$MyNick {nick}|{PEER_OPENING}".encode())
    read_until(s, b"$Key ", 10)
    return s


class Tricklers:
    """count connections that send one byte every `period` seconds and never a whole
    command; a closed one is opened again, as a stubborn program would."""

    def __init__(self, count, opener, byte, period=10.0):
        self.opener, self.byte, self.period = opener, byte, period
        self.socks = [None] * count
        self.stop = threading.Event()
        self.reopened = 0
        for i in range(count):
            self.socks[i] = self._open(i)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, i):
        try:
            return self.opener(i)
        except OSError:
            return None

    def _run(self):
        # One connection per turn, each once a period: a byte, or opened again if it went.
        i = 0
        while not self.stop.wait(self.period / len(self.socks)):
            s = self.socks[i]
            if s is None or read_available(s) is None:
                if s is not None:
                    s.close()
                self.socks[i] = self._open(i)
                self.reopened += 1
            else:
                try:
                    s.send(self.byte)
                except OSError:
                    pass
            i = (i + 1) % len(self.socks)

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            if s is not None:
                s.close()


# tcp_info's states: connected, and the other side has closed.
TCP_ESTABLISHED = 1
TCP_CLOSE_WAIT = 8


class SlowListReaders:
    """count peers that ask once for files.xml and then read `bite` bytes every `period`
    seconds; a dropped one comes back and asks again, as a stubborn program would, and
    each comes back anyway after `comeback` seconds (a drop behind unread list bytes
    cannot be seen)."""

    def __init__(self, count, port, sources, bite=64, period=20.0, comeback=120.0):
        self.port, self.sources, self.bite, self.period = port, sources, bite, period
        self.comeback = comeback
        self.opened = [0.0] * count
        self.socks = [None] * count
        self.stop = threading.Event()
        self.reopened = 0
        for i in range(count):
            self.socks[i] = self._open(i)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, i):
        self.opened[i] = time.monotonic()
        try:
            s = handshaken_peer(self.port, f"lister{i}", self.sources(i), rcvbuf=4096)
            s.sendall(b"$ADCGET file files.xml 0 -1|")
            return s
        except OSError:
            return None

    def held(self):
        """Readers the engine still keeps."""
        held = 0
        for s in self.socks:
            try:
                held += s is not None and s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_ESTABLISHED
            except OSError:
                pass
        return held

    def _run(self):
        i = 0
        while not self.stop.wait(self.period / len(self.socks)):
            s = self.socks[i]
            try:
                # Dropped: the engine's close arrived (the bytes before it may still wait
                # unread), or it reset the connection.
                gone = (s is None or s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_CLOSE_WAIT
                        or time.monotonic() - self.opened[i] > self.comeback)
                if not gone:
                    gone = s.recv(self.bite) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                if s is not None:
                    s.close()
                self.socks[i] = self._open(i)
                self.reopened += 1
            i = (i + 1) % len(self.socks)

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            if s is not None:
                s.close()


class FastThenStalledReaders(SlowListReaders):
    """The same readers, but each takes its list as fast as it comes for `fast_for` seconds
    after it asked, and only then slows down: busy, not slow, while young."""

    def __init__(self, count, port, sources, fast_for=30.0):
        self.fast_for = fast_for
        super().__init__(count, port, sources)
        self.reader = threading.Thread(target=self._read_fast, daemon=True)
        self.reader.start()

    def _read_fast(self):
        while not self.stop.wait(0.01):
            now = time.monotonic()
            for i, s in enumerate(self.socks):
                if s is None or now - self.opened[i] > self.fast_for:
                    continue
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.reader.join()
        super().close()


class ConnectToMeListReaders(SlowListReaders):
    """The same readers reached the way active peers are: each listens on a loopback address
    of its own and has the engine connect to it through the hub ($ConnectToMe), asking again
    on each of its turns until the engine comes; then it asks for files.xml."""

    def __init__(self, count, hub_port, engine_nick, bite=64, period=20.0, comeback=120.0):
        self.engine_nick = engine_nick
        self.hub = hub_login(hub_port, "crowd")
        self.listeners = []
        for i in range(count):
            l = socket.socket()
            l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            l.bind((own_address(i), 0))
            l.listen(8)
            l.setblocking(False)
            self.listeners.append(l)
        super().__init__(count, None, None, bite, period, comeback)

    def _open(self, i):
        self.opened[i] = time.monotonic()
        l = self.listeners[i]
        try:
            s, _ = l.accept()
        except BlockingIOError:
            host, port = l.getsockname()
            self.hub.sendall(f"$ConnectToMe {self.engine_nick} {host}:{port}|".encode())
            return None
        s.setblocking(False)
        try:
            s.sendall(f"$MyNick lister{i}|{PEER_OPENING}$ADCGET file files.xml 0 -1|".encode())
        except OSError:
            s.close()
            return None
        return s

    def close(self):
        super().close()
        self.hub.close()
        for l in self.listeners:
            l.close()


def hub_login(port, nick):
    """A user logged in to the bench hub over a plain socket."""
    hub = socket.create_connection(("127.0.0.1", port), timeout=10)
    got = b""
    while b"$Lock" not in got:
        got += hub.recv(4096)
    hub.sendall(f"$Key x|$ValidateNick {nick}|".encode())
    while f"$Hello {nick}|".encode() not in got:
        got += hub.recv(4096)
    hub.sendall(f"$Version 1,0091|$MyINFO $ALL {nick} $ $LAN(T3)\x01$$0$|".encode())
    return hub


def own_address(i):
    return f"127.1.{i // 250}.{i % 250 + 1}"


class CrowdBench(tb.Bench):
    def engine(self, **kwargs):
        return CrowdEngine(self.host, self.folder("engine"), self.hub, **kwargs)

    @contextlib.contextmanager
    def link(self):
        """Loopback shaped to --rate while inside, when given."""
        if not self.args.rate:
            yield
            return
        tb.shape_loopback(self.args.rate)
        try:
            yield
        finally:
            tb.shape_loopback(None)

    def over(self):
        return f" over {self.args.rate}" if self.args.rate else ""

    def eiskalt_run(self, peer, rates):
        """On a shaped link, eiskalt's rate from the same source joins rates."""
        if self.args.rate:
            r = self._fetch_run("source", peer.proc.pid)
            if r:
                rates.append(r[0])

    def quiet_row(self, quiet, eiskalt):
        if self.args.rate:
            self.row(f"download from eiskalt{self.over()}, alone", quiet, eiskalt, "MB/s",
                     ref_name="eiskalt from eiskalt")

    # 250 peers ask once for files.xml and never read.
    def lists(self):
        many = self.many_files()
        total = sum(os.path.getsize(os.path.join(b, n)) for b, _, names in os.walk(many) for n in names)
        growth, sizes, built = [], [], []
        for _ in range(self.args.runs):
            engine = self.engine()
            engine.get("/share/add", name="many", path=many)
            tb.wait_until(lambda: engine.share_size() >= total, 600, 0.5)
            time.sleep(1)
            idle = tb.rss_mb(engine.proc.pid)
            # One peer first: the list is built once, whoever asks.
            first = handshaken_peer(engine.tcp_port, "first")
            first.sendall(b"$ADCGET file files.xml 0 -1|")
            head = read_until(first, b"$ADCSND file files.xml 0 ", 60)
            marker = head.find(b"$ADCSND file files.xml 0 ")
            if marker >= 0:
                sizes.append(int(head[marker + 25:head.index(b"|", marker)]) / 1e6)
            time.sleep(1)
            before = tb.rss_mb(engine.proc.pid)
            built.append(before - idle)
            peers = []
            for i in range(250):
                s = handshaken_peer(engine.tcp_port, f"reader{i}")
                s.sendall(b"$ADCGET file files.xml 0 -1|")
                peers.append(s)
            time.sleep(15)
            growth.append(tb.rss_mb(engine.proc.pid) - before)
            first.close()
            for s in peers:
                s.close()
            engine.stop()
        self.row(f"files.xml of {self.args.files} files", sizes, [], "MB", "{:.1f}")
        self.row("RSS growth, building files.xml for the first peer", built, [], "MB", "{:.1f}")
        self.row("RSS growth, then 250 peers each asking for files.xml and never reading", growth, [], "MB", "{:.1f}")

    # A download from eiskalt with and without 300 handshaken tricklers on the peer port.
    def download(self):
        peer = self.source()
        quiet, crowded, eiskalt = [], [], []
        with self.link():
            for _ in range(self.args.runs):
                for rates, crowd in ((quiet, 0), (crowded, 300)):
                    engine = self.engine()
                    time.sleep(1.5)
                    tricklers = None
                    if crowd:
                        tricklers = Tricklers(crowd, lambda i: handshaken_peer(engine.tcp_port, f"trickler{i}"), b"$")
                    r = self._download_run(engine.proc.pid, peer.proc.pid, engine.download_folders,
                                           lambda: engine.get("/downloads/add", **tb.magnet(self.tth, self.size)))
                    if r:
                        rates.append(r[0])
                    if tricklers:
                        tricklers.close()
                    engine.stop()
                self.eiskalt_run(peer, eiskalt)
        peer.stop()
        self.quiet_row(quiet, eiskalt)
        self.row(f"download from eiskalt{self.over()}, 300 trickling peers", crowded, quiet, "MB/s",
                 ref_name="without them")

    # /status while 500 local connections trickle the start of a request.
    def status(self):
        medians, worst, failed = [], [], []
        for _ in range(self.args.runs):
            engine = self.engine()
            tricklers = Tricklers(500, lambda i: connect(engine.port), b"G")
            times, failures = [], 0
            for _ in range(100):
                t = time.monotonic()
                code, _ = engine.get("/status")
                if code == 200:
                    times.append((time.monotonic() - t) * 1000)
                else:
                    failures += 1
                time.sleep(0.05)
            tricklers.close()
            engine.stop()
            if times:
                medians.append(statistics.median(times))
                worst.append(max(times))
            failed.append(failures)
        self.row("/status with 500 trickling connections, median", medians, [], "ms", "{:.1f}")
        self.row("/status with 500 trickling connections, slowest", worst, [], "ms", "{:.1f}")
        self.row("/status with 500 trickling connections, failed of 100", failed, [], "", "{:.0f}")

    def _readers(self, url, count):
        """count readers open url at once and read it whole; how many got it all."""
        host, rest = url.split("//", 1)[1].split("/", 1)
        whole = [0]
        lock = threading.Lock()
        go = threading.Event()

        def read():
            try:
                s = socket.create_connection(("127.0.0.1", int(host.split(":")[1])), timeout=60)
                go.wait()
                s.sendall(f"GET /{rest} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                head, body = b"", 0
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    if b"\r\n\r\n" not in head:
                        head += chunk
                        if b"\r\n\r\n" in head:
                            body = len(head) - head.index(b"\r\n\r\n") - 4
                    else:
                        body += len(chunk)
                    if body >= self.size:
                        break
                s.close()
                if head.startswith(b"HTTP/1.1 200") and body == self.size:
                    with lock:
                        whole[0] += 1
            except OSError:
                pass

        threads = [threading.Thread(target=read) for _ in range(count)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        go.set()
        for t in threads:
            t.join()
        return whole[0]

    # 100 players open /play of a complete file at once, beside nginx.
    def play(self):
        engine = self.engine()
        engine.share_file(self.file, self.tth)
        nginx, nginx_port = self.nginx()
        ours, ref = [], []
        for _ in range(self.args.runs):
            ours.append(self._readers(engine.url("/play", **tb.magnet(self.tth, self.size)), 100))
            ref.append(self._readers(f"http://127.0.0.1:{nginx_port}/movie.bin", 100))
        nginx.terminate()
        nginx.wait()
        engine.stop()
        self.row("100 /play readers at once, served whole", ours, ref, "", "{:.0f}", "nginx")

    # 100 $ConnectToMe in one burst, through the hub.
    def connects(self):
        reached = []
        for _ in range(self.args.runs):
            engine = self.engine()
            time.sleep(1.5)   # logged in
            listeners = []
            for _ in range(100):
                s = socket.socket()
                s.bind(("127.0.0.1", 0))
                s.listen(4)
                s.setblocking(False)
                listeners.append(s)
            hub = socket.create_connection(("127.0.0.1", self.hub.port), timeout=10)
            got = b""
            while b"$Lock" not in got:
                got += hub.recv(4096)
            hub.sendall(b"$Key x|$ValidateNick burst|")
            while b"$Hello burst|" not in got:
                got += hub.recv(4096)
            hub.sendall(b"$Version 1,0091|$MyINFO $ALL burst $ $LAN(T3)\x01$$0$|" +
                        b"".join(f"$ConnectToMe tamsken_user 127.0.0.1:{l.getsockname()[1]}|".encode()
                                 for l in listeners))
            accepted = set()
            end = time.monotonic() + 60
            while len(accepted) < len(listeners) and time.monotonic() < end:
                for i, l in enumerate(listeners):
                    try:
                        c, _ = l.accept()
                        c.close()
                        accepted.add(i)
                    except BlockingIOError:
                        pass
                time.sleep(0.02)
            reached.append(len(accepted))
            hub.close()
            for l in listeners:
                l.close()
            engine.stop()
        self.row("100 $ConnectToMe in one burst, peers reached", reached, [], "", "{:.0f}")


    # A download from eiskalt while 300 peers read our list slowly.
    def slowlists(self):
        peer = self.source()
        many = self.many_files()
        total = sum(os.path.getsize(os.path.join(b, n)) for b, _, names in os.walk(many) for n in names)
        results, eiskalt = {}, []
        with self.link():
            for _ in range(self.args.runs):
                for name, sources in (("quiet", None), ("own", own_address), ("one", lambda i: "127.0.0.1"),
                                      ("ctm", "through the hub"), ("young", own_address), ("fast", own_address)):
                    if name not in self.args.slowlists.split(","):
                        continue
                    engine = self.engine()
                    engine.get("/share/add", name="many", path=many)
                    tb.wait_until(lambda: engine.share_size() >= total, 900, 0.5)
                    readers = None
                    if name == "ctm":
                        readers = ConnectToMeListReaders(300, self.hub.port, "tamsken_user")
                        # The engine connects out only so often a minute: until every place
                        # is held, or as many as it lets in over four minutes.
                        end = time.monotonic() + 240
                        while readers.held() < 256 and time.monotonic() < end:
                            time.sleep(5)
                        time.sleep(20)
                    elif name in ("young", "fast"):
                        # The download starts while the crowd is younger than the window
                        # that judges a reader slow.
                        if name == "young":
                            readers = SlowListReaders(300, engine.tcp_port, sources)
                        else:
                            readers = FastThenStalledReaders(300, engine.tcp_port, sources)
                        tb.wait_until(lambda: readers.held() >= 256, 15, 0.2)
                    elif sources:
                        readers = SlowListReaders(300, engine.tcp_port, sources)
                        time.sleep(40)   # every place they can get is held, and their bursts are long over
                    if readers:
                        print(f"    {name}: {readers.held()} readers connected when the download starts", flush=True)
                    r = self._download_run(engine.proc.pid, peer.proc.pid, engine.download_folders,
                                           lambda: engine.get("/downloads/add", **tb.magnet(self.tth, self.size)))
                    if r:
                        results.setdefault(name, []).append(r)
                        print(f"    {name}: {r[0]:.2f} MB/s", flush=True)
                    if readers:
                        print(f"    {name}: {readers.held()} readers connected at the end, {readers.reopened} comebacks",
                              flush=True)
                        readers.close()
                    engine.stop()
                self.eiskalt_run(peer, eiskalt)
        peer.stop()
        quiet = [r[0] for r in results.get("quiet", [])]
        self.quiet_row(quiet, eiskalt)
        for name, label in (("own", "each from its own address"), ("one", "all from one address"),
                            ("ctm", "we connected to through the hub"),
                            ("young", "each from its own address, younger than the slow window"),
                            ("fast", "each from its own address, reading fast for 30 s")):
            rows = results.get(name, [])
            self.row(f"download from eiskalt{self.over()}, 300 slow list readers {label}", [r[0] for r in rows], quiet,
                     "MB/s", ref_name="without them")
            self.row(f"  its first byte after the add, {label}", [r[3] for r in rows],
                     [r[3] for r in results.get("quiet", [])], "s", "{:.2f}", "without them")

    # 20,000 $ConnectToMe naming one address, through the hub.
    def ctmflood(self):
        opened = []
        for _ in range(self.args.runs):
            engine = self.engine()
            time.sleep(1.5)   # logged in
            listeners = []
            for _ in range(4):
                s = socket.socket()
                s.bind(("127.0.0.5", 0))
                s.listen(64)
                s.setblocking(False)
                listeners.append(s)
            hub = hub_login(self.hub.port, "flooder")
            flood = b"".join(f"$ConnectToMe tamsken_user 127.0.0.5:{listeners[i % 4].getsockname()[1]}|".encode()
                             for i in range(20000))
            sender = threading.Thread(target=hub.sendall, args=(flood,), daemon=True)
            count = 0
            end = time.monotonic() + 20
            sender.start()
            while time.monotonic() < end:
                for l in listeners:
                    try:
                        while True:
                            c, _ = l.accept()
                            c.close()
                            count += 1
                    except BlockingIOError:
                        pass
                time.sleep(0.01)
            opened.append(count)
            hub.close()
            for l in listeners:
                l.close()
            engine.stop()
        self.row("20,000 $ConnectToMe naming one address, connections to it in 20 s", opened, [], "", "{:.0f}")


    def nicklist(self):
        nicks = b"".join(b"user%d$$" % i for i in range(200000))
        worst = []
        for _ in range(self.args.runs):
            listener = socket.create_server(("127.0.0.1", 0))
            hub_port = listener.getsockname()[1]
            engine = CrowdEngine(self.host, self.folder("engine"), types.SimpleNamespace(port=hub_port))
            hub, _ = listener.accept()
            hub.setblocking(False)
            hub.sendall(b"$Lock EXTENDEDPROTOCOL_bench Pk=bench|")
            read_until(hub, b"$ValidateNick tamsken_user|", 10)
            hub.sendall(b"$Hello tamsken_user|")
            read_until(hub, b"$MyINFO", 10)
            pinger = tb.Pinger(engine)
            time.sleep(1)
            hub.setblocking(True)
            hub.sendall(b"$NickList " + nicks + b"|$HubName done|")
            time.sleep(3)
            worst.append(pinger.stop())
            engine.stop()
            hub.close()
            listener.close()
        self.row("/status while a 200,000-nick $NickList arrives, slowest", worst, [], "ms", "{:.0f}")

    def revflood(self):
        for count in (int(n) for n in self.args.revflood.split(",")):
            firsts, unfair = [], []
            for _ in range(self.args.runs):
                engine = self.engine()
                time.sleep(1.5)   # logged in
                flooders = [hub_login(self.hub.port, f"flood{i}") for i in range(count)]
                asked, answers, stop = {}, {}, threading.Event()
                unfair_now = [0]

                def flood():
                    for i in itertools.count():
                        if stop.is_set():
                            return
                        nick = f"flood{i % count}"
                        asked.setdefault(nick, time.monotonic())
                        flooders[i % count].sendall(f"$RevConnectToMe {nick} tamsken_user|".encode())
                        time.sleep(0.05)

                def watch():
                    for s in flooders:
                        s.setblocking(False)
                    # What came after each flooder's last '|': a command read in two pieces.
                    rest = [b""] * count
                    while not stop.is_set():
                        for i, s in enumerate(flooders):
                            nick = f"flood{i}"
                            got = rest[i] + (read_available(s) or b"")
                            whole = got.rfind(b"|") + 1
                            rest[i] = got[whole:]
                            for _ in range(got[:whole].count(f"$ConnectToMe {nick} ".encode())):
                                now = time.monotonic()
                                if answers.get(nick, 0) and any(t < now - 1 and not answers.get(n)
                                                                for n, t in list(asked.items())):
                                    unfair_now[0] += 1
                                answers[nick] = answers.get(nick, 0) + 1
                        time.sleep(0.01)

                threads = [threading.Thread(target=flood), threading.Thread(target=watch)]
                for t in threads:
                    t.start()
                time.sleep(5)   # the minute's answers are spent
                peer = tb.Eiskalt(self.folder("passive"), "passive", self.hub)
                peer.join(others=("tamsken_user",))
                start = time.monotonic()
                peer.call("list.download", huburl=self.hub.url, nick="tamsken_user")
                got = tb.wait_until(lambda: "tamsken_user" in json.dumps(peer.call("list.local", separator=";")), 240, 0.2)
                firsts.append(time.monotonic() - start if got else float("nan"))
                if count > 60:
                    # Every nick's first turn takes count / 60 minutes.
                    tb.wait_until(lambda: len(answers) >= count, count + 60, 1)
                stop.set()
                for t in threads:
                    t.join()
                unfair.append(unfair_now[0])
                peer.stop()
                for s in flooders:
                    s.close()
                engine.stop()
            self.row(f"{count} nicks' $RevConnectToMe at 20/s: passive eiskalt's file list", firsts, [], "s")
            self.row(f"{count} nicks' $RevConnectToMe at 20/s: second answers while a nick waited for its first",
                     unfair, [], "", "{:.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=64, help="file size in MiB")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--rate", help="shape loopback to this rate (tc's words, e.g. 20mbit) in download and slowlists")
    parser.add_argument("--only", default="lists,download,status,play,connects,slowlists,ctmflood,nicklist,revflood")
    parser.add_argument("--revflood", default="20", help="numbers of flooding nicks revflood runs")
    parser.add_argument("--slowlists", default="quiet,own,one,ctm", help="slowlists crowds to run")
    args = tb.parse_args(parser)
    tb.enter_netns(args)
    # Hundreds of sockets on this side too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    tb.run(CrowdBench(args), args)


if __name__ == "__main__":
    main()
