#!/usr/bin/env python3
"""Transfer speed, loop latency and memory beside eiskaltdcpp-daemon and nginx, on loopback.

Runs inside a loopback-only network namespace (it re-runs itself through scripts/netns.sh).
Every figure is measured RUNS times in the same run; each line prints min-max of this
program, of the reference, and the ratio of the medians.

  bench/transfer-bench.py [--size MiB] [--runs N] [--files N] [--only stream,transfers,play,memory,probe,links]

stream     /play of a file the engine does not have yet, from an eiskalt source on the hub
transfers  the engine downloads from eiskalt and eiskalt from the engine, beside eiskalt
           to eiskalt (rate from the first byte on disk to the last; CPU of each side)
play       /play of a complete shared file beside nginx serving the same file
memory     resident memory idle on the hub and with --files small files shared and hashed
probe      worst /status reply (pinged every 10 ms) while a complete file streams, and while
           the engine hashes a share, downloads the file, queues 300 entries and checks ports
links      on loopback shaped by tc (400 kbit/s, 1 Mbit/s, 20 Mbit/s): the time the engine
           takes to download a file from eiskalt beside eiskalt downloading it from eiskalt
           (first byte on disk to last), and the peer connections the engine closed for time;
           then /play of a file only a peer has, asked the moment the engine is on the hub

QUARN_BENCH_BUILD: build folder holding bench/BenchHost (default build/bench; built when missing).
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EISKALT = "/usr/bin/eiskaltdcpp-daemon"
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


CHILDREN = []


def spawn(*args, **kwargs):
    proc = subprocess.Popen(*args, **kwargs)
    CHILDREN.append(proc)
    return proc


def stop_process(proc, grace):
    """Waits for a process that was asked to end; kills it after `grace` seconds."""
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def reap_children():
    for proc in CHILDREN:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mb(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE / 1e6


def allocated(*folders):
    """Bytes on disk under folders (sparse files count only what was written)."""
    total = 0
    for base, _, files in (entry for folder in folders for entry in os.walk(folder)):
        for name in files:
            try:
                total += os.stat(os.path.join(base, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def timed_download(folders, size, start, first_within, done_within, step):
    """Calls start() and watches the bytes on disk under folders: (seconds from start() to
    the first byte, seconds from the first byte to the last), or None when either did not
    come in time."""
    t0 = time.monotonic()
    start()
    first = wait_until(lambda: allocated(*folders) > 0 and time.monotonic(), first_within, step)
    done = first and wait_until(lambda: allocated(*folders) >= size and time.monotonic(), done_within, step)
    return (first - t0, done - first) if first and done else None


class Hub:
    def __init__(self, host, user_ip=None):
        self.proc = spawn([host, "hub"] + ([user_ip] if user_ip else []), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"dchub://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


def limited(command, fds):
    """The command under a descriptor limit of fds (soft = hard), or as it is for None."""
    return ["prlimit", f"--nofile={fds}:{fds}", "--"] + command if fds else command


class Eiskalt:
    def __init__(self, folder, nick, hub, active=False, external_ip="127.0.0.1", settings="", fds=None):
        os.makedirs(folder, exist_ok=True)
        self.folder, self.nick, self.hub = folder, nick, hub
        # A download's bytes land in the temporary folder first, then in the download folder.
        self.download_folders = (folder + "/incomplete", folder + "/downloads")
        self.in_port = free_port() if active else 0
        with open(os.path.join(folder, "DCPlusPlus.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n<DCPlusPlus>\n<Settings>\n'
                    f'<Nick type="string">{nick}</Nick>\n'
                    '<BindAddress type="string">127.0.0.1</BindAddress>\n'
                    f'<ExternalIp type="string">{external_ip}</ExternalIp>\n'
                    '<HublistServers type="string"></HublistServers>\n'
                    f'<IncomingConnections type="int">{0 if active else 3}</IncomingConnections>\n'
                    f'<InPort type="int">{self.in_port}</InPort>\n'
                    f'<UDPPort type="int">{free_port() if active else 0}</UDPPort>\n<TLSPort type="int">0</TLSPort>\n'
                    '<UseTLS type="int">0</UseTLS>\n<UseDHT type="int">0</UseDHT>\n'
                    '<EnableDynDNS type="int">0</EnableDynDNS>\n<GetUserCountry type="int">0</GetUserCountry>\n'
                    '<AutoDetectIncomingConnection type="int">0</AutoDetectIncomingConnection>\n'
                    '<HashingStartDelay type="int">0</HashingStartDelay>\n'
                    '<RequireTLS type="int">0</RequireTLS>\n'
                    f'<DownloadDirectory type="string">{folder}/downloads/</DownloadDirectory>\n'
                    f'<TempDownloadDirectory type="string">{folder}/incomplete/</TempDownloadDirectory>\n'
                    + settings + '</Settings>\n</DCPlusPlus>\n')
        self.rpc_port = free_port()
        self.log = open(os.path.join(folder, "daemon-output.log"), "w")
        self.proc = spawn(limited([EISKALT, "-c", folder, "-l", folder, "-L", "127.0.0.1", "-P", str(self.rpc_port)], fds),
                                     stdout=self.log, stderr=self.log)
        if not wait_until(lambda: "result" in self.call("show.version"), 20):
            raise RuntimeError(f"eiskaltdcpp-daemon {nick} does not answer")

    def call(self, method, **params):
        body = json.dumps({"jsonrpc": "2.0", "id": "1", "method": method, "params": params}).encode()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.rpc_port}/", body, timeout=10) as r:
                return json.loads(r.read() or b"{}")
        except (OSError, ValueError):
            return {}

    def share(self, folder):
        self.call("share.add", directory=folder.rstrip("/") + "/", virtname="share")
        self.call("share.refresh")
        wait_until(lambda: "0 B" not in json.dumps(self.call("share.list", separator=";")), 600, 0.1)

    def join(self, others=()):
        self.call("hub.add", huburl=self.hub.url, enc="")
        wait_until(lambda: all(n in json.dumps(self.call("hub.getusers", huburl=self.hub.url, separator=";"))
                               for n in others), 30, 0.1)

    def fetch(self, nick, name, size):
        """Queues `name` from nick's file list; returns when it is queued."""
        self.call("list.download", huburl=self.hub.url, nick=nick)
        lists = wait_until(lambda: [l for l in json.dumps(self.call("list.local", separator=";")).replace('"', ";").split(";")
                                    if l.startswith(nick + ".")], 30, 0.1)
        if not lists:
            raise RuntimeError(f"no file list of {nick}")
        filelist = lists[0]
        self.call("list.open", filelist=filelist)
        wait_until(lambda: name in json.dumps(self.call("list.ls", filelist=filelist, directory="", separator=";")) or
                   name in json.dumps(self.call("list.ls", filelist=filelist, directory="share\\", separator=";")), 10, 0.1)
        for target in (f"share\\{name}", f"\\{name}"):
            result = self.call("list.downloadfile", filelist=filelist, target=target,
                               downloadto=os.path.join(self.folder, "downloads") + "/")
            if result.get("result") == 0:
                return

    def hashed(self):
        status = self.call("hash.status").get("result", {})
        return isinstance(status, dict) and status.get("filesleft", 1) in (0, "0") and status.get("bytesleft", 1) in (0, "0")

    def stop(self):
        self.call("daemon.stop")
        stop_process(self.proc, 5)
        self.log.close()


class Engine:
    def __init__(self, host, folder, hub, nick="tamsken_user", mode="active", external_ip="127.0.0.1", fds=None):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        env = dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_CACHE_HOME=os.path.join(folder, "cache"))
        self.downloads = os.path.join(folder, "downloads") + "/"
        os.makedirs(self.downloads, exist_ok=True)
        self.download_folders = (self.downloads,)
        settings = {"BindAddress": "127.0.0.1", "HubHost": "127.0.0.1", "HubPort": hub.port, "Nick": nick,
                    "ConnectionMode": mode, "ExternalIp": external_ip, "DownloadDirectory": self.downloads,
                    "DoNotShareDownloaded": 1, "TCPPort": free_port(), "UDPPort": free_port(), "HTTPPort": 0}
        self.tcp_port, self.udp_port = settings["TCPPort"], settings["UDPPort"]
        self.log = open(os.path.join(folder, "engine.log"), "w")
        self.proc = spawn(limited([host, "engine", os.path.join(folder, "conf.xml")] +
                                     [f"{k}={v}" for k, v in settings.items()], fds),
                                     env=env, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = ""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("engine did not start, see " + self.log.name)
            at = line.find("BenchHost ready ")
            if at >= 0:
                break
            self.log.write(line)
        parts = line[at:].split()
        self.port, self.token = int(parts[2]), parts[3]
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.log.write(line)

    def url(self, route, **query):
        query["auth_token"] = self.token
        return f"http://127.0.0.1:{self.port}{route}?" + "&".join(f"{k}={v}" for k, v in query.items())

    def get(self, route, **query):
        try:
            with urllib.request.urlopen(self.url(route, **query), timeout=30) as r:
                return r.status, r.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, ""

    def share_size(self):
        body = self.get("/status")[1]
        start = body.find("<ShareSize>")
        return int(body[start + 11:body.index("<", start + 11)]) if start >= 0 else 0

    def share_file(self, path, tth):
        """Shares a file under its known TTH and waits until the share lists it."""
        self.get("/share/add", name=os.path.basename(path), path=path, tth=tth)
        wait_until(lambda: path in self.get("/share/list")[1], 30, 0.05)
        time.sleep(1.5)   # the share thread files it into its index

    def stop(self):
        self.get("/exit")
        stop_process(self.proc, 10)
        self.log.close()


def shape_loopback(rate):
    """Limits loopback to rate (tc's words) with a token bucket; None lifts the limit.
    tbf drops every packet larger than its burst, so the MTU comes down first."""
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "link", "set", "lo", "mtu", "1500" if rate else "65536"], check=True)
    if rate:
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "32kb",
                        "latency", "300ms"], check=True)


class DelayRelay:
    """Listens on listen_host:port and forwards every connection to 127.0.0.1:port, each
    byte held `delay` seconds in each direction (the kernel here has no netem). At most
    `window` bytes wait in each direction, so a sender still meets back-pressure."""

    def __init__(self, listen_host, port, delay, window=16 << 20):
        self.delay, self.window, self.port = delay, window, port
        self.count = 0
        self.server = socket.create_server((listen_host, port))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                a, _ = self.server.accept()
            except OSError:
                return
            b = socket.create_connection(("127.0.0.1", self.port))
            self.count += 1
            for s in (a, b):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._pipe(a, b)
            self._pipe(b, a)

    def _pipe(self, src, dst):
        queue, lock = [], threading.Condition()
        held = [0]

        def reader():
            while True:
                with lock:
                    while held[0] >= self.window:
                        lock.wait()
                try:
                    data = src.recv(1 << 20)
                except OSError:
                    data = b""
                with lock:
                    queue.append((time.monotonic() + self.delay, data))
                    held[0] += len(data)
                    lock.notify_all()
                if not data:
                    return

        def writer():
            while True:
                with lock:
                    while not queue:
                        lock.wait()
                    due, data = queue.pop(0)
                    held[0] -= len(data)
                    lock.notify_all()
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                try:
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
                except OSError:
                    return

        threading.Thread(target=reader, daemon=True).start()
        threading.Thread(target=writer, daemon=True).start()

    def stop(self):
        self.server.close()


def forward_udp(listen_host, port):
    """Search answers sent to listen_host:port go on to 127.0.0.1:port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((listen_host, port))

    def run():
        while True:
            try:
                data, _ = sock.recvfrom(65536)
                sock.sendto(data, ("127.0.0.1", port))
            except OSError:
                return

    threading.Thread(target=run, daemon=True).start()
    return sock


def closed_for_time(log_path):
    with open(log_path, errors="replace") as f:
        return sum(1 for line in f if "Delete DCConnection" in line and line.rstrip().endswith(": Timeout"))


class Pinger:
    """Asks the engine for /status every `every` seconds, and each route of `also` after it,
    as the page does; stop() gives the slowest /status reply in ms, worst(route) another's."""

    def __init__(self, engine, every=0.01, also=()):
        self.engine, self.every = engine, every
        self.times, self.stop_event = {route: [] for route in ("/status",) + tuple(also)}, threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stop_event.is_set():
            for route in self.times:
                t = time.monotonic()
                self.engine.get(route)
                self.times[route].append(time.monotonic() - t)
            time.sleep(self.every)

    def worst(self, route):
        return max(self.times[route]) * 1000 if self.times[route] else 0

    def stop(self):
        self.stop_event.set()
        self.thread.join()
        return self.worst("/status")


def magnet(tth, size, name="movie.bin"):
    return {"xt": "urn:tree:tiger:" + tth, "xl": size, "dn": name}


def read_stream(url, limit_bytes, limit_seconds):
    """GET url; returns (seconds to first body byte, body bytes/s after it, bytes)."""
    start = time.monotonic()
    host, rest = url.split("//", 1)[1].split("/", 1)
    h, p = host.split(":")
    s = socket.create_connection((h, int(p)))
    s.sendall(f"GET /{rest} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        if not chunk:
            print("    no answer: " + head.decode(errors="replace").split("\r\n")[0], flush=True)
            return None, 0, 0
        head += chunk
    body = len(head.split(b"\r\n\r\n", 1)[1])
    first = time.monotonic() if body else None
    while body == 0:
        chunk = s.recv(1 << 20)
        if not chunk:
            print("    no body: " + head.decode(errors="replace").split("\r\n")[0], flush=True)
            return None, 0, 0
        body += len(chunk)
        first = time.monotonic()
    while body < limit_bytes and time.monotonic() - first < limit_seconds:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        body += len(chunk)
    elapsed = time.monotonic() - first
    s.close()
    return first - start, body / elapsed / 1e6 if elapsed > 0 else 0, body


def rhash_tth(path):
    out = subprocess.run(["rhash", "--uppercase", "--tth", path], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


def span(values, fmt="{:.1f}"):
    return (fmt + "–" + fmt).format(min(values), max(values)) if values else "—"


def ratio(ours, ref):
    # A reference of zero (CPU below one clock tick on a small file) has no ratio.
    if not ours or not ref or statistics.median(ref) == 0:
        return "—"
    return f"{statistics.median(ours) / statistics.median(ref):.2f}"


def print_table(title, rows):
    print()
    print(title + " (min–max; ratio of medians)")
    print("| figure | this program | reference | ratio |")
    print("|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


class Bench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="quarn-transfer-bench-")
        os.chmod(self.tmp, 0o755)   # nginx's worker reads the file as another user
        self.host = os.path.join(args.build, "bench", "BenchHost")
        self.rows = []
        self.size = args.size << 20
        self.share = os.path.join(self.tmp, "share")
        os.makedirs(self.share)
        self.file = os.path.join(self.share, "movie.bin")
        with open("/dev/urandom", "rb") as src, open(self.file, "wb") as dst:
            for _ in range(args.size):
                dst.write(src.read(1 << 20))
        self.tth = rhash_tth(self.file)
        self.hub = Hub(self.host)
        self.counter = 0

    def folder(self, name):
        self.counter += 1
        return os.path.join(self.tmp, f"{name}-{self.counter}")

    def row(self, figure, ours, ref, unit, fmt="{:.1f}", ref_name=""):
        self.rows.append((figure, span(ours, fmt) + " " + unit, (ref_name + " " + span(ref, fmt) + " " + unit) if ref else "—",
                          ratio(ours, ref)))
        print(f"  {figure}: {self.rows[-1][1]} | {self.rows[-1][2]} | {self.rows[-1][3]}", flush=True)

    def nginx(self):
        """nginx serving the share folder; its process and port."""
        nginx_dir = self.folder("nginx")
        os.makedirs(nginx_dir)
        nginx_port = free_port()
        with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
            f.write(f"daemon off; worker_processes 1; pid {nginx_dir}/nginx.pid; error_log {nginx_dir}/error.log;\n"
                    "events {}\nhttp { access_log off; sendfile on; tcp_nopush on;\n"
                    f"  client_body_temp_path {nginx_dir}; proxy_temp_path {nginx_dir}; fastcgi_temp_path {nginx_dir};\n"
                    f"  uwsgi_temp_path {nginx_dir}; scgi_temp_path {nginx_dir};\n"
                    f"  server {{ listen 127.0.0.1:{nginx_port}; root {self.share}; }} }}\n")
        nginx = spawn(["nginx", "-c", os.path.join(nginx_dir, "nginx.conf"), "-p", nginx_dir],
                                 stderr=subprocess.DEVNULL)
        wait_until(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{nginx_port}/"]).returncode == 0, 10)
        return nginx, nginx_port

    def source(self, nick="source"):
        peer = Eiskalt(self.folder(nick), nick, self.hub)
        peer.share(self.share)
        peer.join()
        return peer

    # /play of a file the engine does not have yet, from an eiskalt source on the hub.
    def stream(self):
        peer = self.source()
        first, rates = [], []
        for _ in range(self.args.runs):
            engine = Engine(self.host, self.folder("engine"), self.hub)
            time.sleep(1.5)   # logged in and past its first pass, as a user would be
            try:
                t, rate, _ = read_stream(engine.url("/play", **magnet(self.tth, self.size)), self.size, 15)
                if t is not None:
                    first.append(t)
                    rates.append(rate)
            finally:
                engine.stop()
        peer.stop()
        self.row("/play of a file not yet downloaded, MB/s once flowing", rates, [], "MB/s")
        self.row("/play of a file not yet downloaded, first body byte", first, [], "s", "{:.2f}")

    def _download_run(self, receiver_pid, sender_pid, folders, start):
        """(MB/s from the first byte on disk to the last, receiver's and sender's CPU seconds,
        seconds to the first byte), or None when the download did not finish."""
        cpu_r, cpu_s = cpu_seconds(receiver_pid), cpu_seconds(sender_pid)
        r = timed_download(folders, self.size, start, 30, 300, 0.005)
        if r is None:
            return None
        lag, seconds = r
        return (self.size / seconds / 1e6, cpu_seconds(receiver_pid) - cpu_r,
                cpu_seconds(sender_pid) - cpu_s, lag)

    def _fetch_run(self, nick, sender_pid):
        """A fresh eiskalt peer downloads movie.bin from nick's file list."""
        sink = Eiskalt(self.folder("sink"), "sink", self.hub, active=True)
        sink.join([nick])
        try:
            return self._download_run(sink.proc.pid, sender_pid, sink.download_folders,
                                      lambda: sink.fetch(nick, "movie.bin", self.size))
        finally:
            sink.stop()

    # The engine downloads from eiskalt, eiskalt from eiskalt, eiskalt from the engine.
    def transfers(self):
        peer = self.source()
        ours_dl, ours_up, ref = [], [], []
        for _ in range(self.args.runs):
            engine = Engine(self.host, self.folder("engine"), self.hub)
            wait_until(lambda: '"source"' in json.dumps(peer.call("hub.getusers", huburl=self.hub.url, separator=";")) or True, 1)
            r = self._download_run(engine.proc.pid, peer.proc.pid, engine.download_folders,
                                   lambda: engine.get("/downloads/add", **magnet(self.tth, self.size)))
            if r:
                ours_dl.append(r)
            # The engine shares the file; an eiskalt peer fetches it from the engine's list.
            engine.share_file(self.file, self.tth)
            r = self._fetch_run("tamsken_user", engine.proc.pid)
            if r:
                ours_up.append(r)
            engine.stop()
            r = self._fetch_run("source", peer.proc.pid)
            if r:
                ref.append(r)
        peer.stop()
        self.row("download from eiskalt", [r[0] for r in ours_dl], [r[0] for r in ref], "MB/s", ref_name="eiskalt from eiskalt")
        self.row("download from eiskalt, receiver CPU s/GiB", [r[1] * (1 << 30) / self.size for r in ours_dl],
                 [r[1] * (1 << 30) / self.size for r in ref], "s", "{:.2f}", "eiskalt")
        self.row("upload to eiskalt", [r[0] for r in ours_up], [r[0] for r in ref], "MB/s", ref_name="eiskalt to eiskalt")
        self.row("upload to eiskalt, sender CPU s/GiB", [r[2] * (1 << 30) / self.size for r in ours_up],
                 [r[2] * (1 << 30) / self.size for r in ref], "s", "{:.2f}", "eiskalt")

    # /play of a complete shared file beside nginx serving the same file.
    def play(self):
        engine = Engine(self.host, self.folder("engine"), self.hub)
        engine.share_file(self.file, self.tth)
        nginx, nginx_port = self.nginx()
        worker = int(subprocess.run(["pgrep", "-P", str(nginx.pid)], capture_output=True, text=True).stdout.split()[0])
        subprocess.run(["cat", self.file], stdout=subprocess.DEVNULL)
        ours, ref, ours_first, ref_first, ours_cpu, ref_cpu = [], [], [], [], [], []
        for _ in range(self.args.runs):
            for url, pid, rates, firsts, cpus in (
                    (engine.url("/play", **magnet(self.tth, self.size)), engine.proc.pid, ours, ours_first, ours_cpu),
                    (f"http://127.0.0.1:{nginx_port}/movie.bin", worker, ref, ref_first, ref_cpu)):
                c = cpu_seconds(pid)
                t, rate, n = read_stream(url, self.size, 60)
                if t is not None and n == self.size:
                    rates.append(rate)
                    firsts.append(t * 1000)
                    cpus.append((cpu_seconds(pid) - c) * (1 << 30) / self.size)
        nginx.terminate()
        nginx.wait()
        engine.stop()
        self.row("/play of a complete file", ours, ref, "MB/s", "{:.0f}", "nginx")
        self.row("/play of a complete file, first body byte", ours_first, ref_first, "ms", "{:.1f}", "nginx")
        self.row("/play of a complete file, CPU s/GiB", ours_cpu, ref_cpu, "s", "{:.2f}", "nginx")

    # Resident memory idle on the hub, and with many small files shared and hashed.
    # --files small files in folders of 500, made once.
    def many_files(self):
        many = os.path.join(self.tmp, "many")
        if os.path.isdir(many):
            return many
        for i in range(self.args.files):
            d = os.path.join(many, f"d{i // 500}")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, f"file-{i:05}.txt"), "w") as f:
                f.write(f"small file {i}\n" * 4)
        return many

    def memory(self):
        files = self.args.files
        many = self.many_files()
        total = sum(os.path.getsize(os.path.join(b, n)) for b, _, names in os.walk(many) for n in names)
        ours_idle, ref_idle, ours_many, ref_many = [], [], [], []
        for _ in range(self.args.runs):
            engine = Engine(self.host, self.folder("engine"), self.hub)
            time.sleep(2)
            ours_idle.append(rss_mb(engine.proc.pid))
            engine.get("/share/add", name="many", path=many)
            wait_until(lambda: engine.share_size() >= total, 600, 0.5)
            time.sleep(1)
            ours_many.append(rss_mb(engine.proc.pid))
            engine.stop()
            peer = Eiskalt(self.folder("idle"), "idle", self.hub)
            peer.join()
            time.sleep(2)
            ref_idle.append(rss_mb(peer.proc.pid))
            peer.share(many)
            wait_until(peer.hashed, 600, 0.5)
            time.sleep(1)
            ref_many.append(rss_mb(peer.proc.pid))
            peer.stop()
        self.row("memory, idle on a hub", ours_idle, ref_idle, "MB", ref_name="eiskalt")
        self.row(f"memory, {files} shared files", ours_many, ref_many, "MB", ref_name="eiskalt")

    # Worst /status reply while the engine streams a complete file at full speed, and
    # while it hashes a share, finishes a download, saves a long queue and checks ports.
    def probe(self):
        worst_stream, worst_load = [], []
        peer = self.source()
        for _ in range(self.args.runs):
            engine = Engine(self.host, self.folder("engine"), self.hub)
            engine.share_file(self.file, self.tth)
            pinger = Pinger(engine)
            for _ in range(2):
                read_stream(engine.url("/play", **magnet(self.tth, self.size)), self.size, 30)
            worst_stream.append(pinger.stop())

            # Hash a large share, download a file, save a 300-entry queue, check ports.
            big = self.many_files()
            # A file of the same name and size as a new download's is in the download
            # folder already: the engine hashes it to see whether it is that download.
            shutil.copyfile(self.file, os.path.join(engine.downloads, "same.bin"))
            pinger = Pinger(engine)
            engine.get("/share/add", name="many", path=big)
            engine.get("/downloads/add", **magnet(fake_tth(1000), self.size, "same.bin"))
            engine.get("/downloads/add", **magnet(self.tth, self.size, "copy.bin"))
            for i in range(300):
                engine.get("/downloads/add", **magnet(fake_tth(i), 1 << 20, f"queued-{i}.bin"))
            engine.get("/settings/set", TCPPort=free_port())
            wait_until(lambda: allocated(engine.downloads) >= 2 * self.size, 300, 0.1)
            time.sleep(1)
            worst_load.append(pinger.stop())
            engine.stop()
        peer.stop()
        self.row("worst /status reply while /play streams a complete file", worst_stream, [], "ms", "{:.1f}")
        self.row("worst /status reply under load (hash, download, queue, ports)", worst_load, [], "ms", "{:.1f}")

    # Slow links: the engine and eiskalt each download a file from an eiskalt source over
    # the same shaped loopback, one after the other, runs times.
    LINKS = (("400 kbit/s", "400kbit", 1), ("1 Mbit/s", "1mbit", 3), ("20 Mbit/s", "20mbit", 24))

    def links(self):
        for name, rate, mib in self.LINKS:
            share = self.folder("link-share")
            os.makedirs(share)
            path = os.path.join(share, "movie.bin")
            with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
                dst.write(src.read(mib << 20))
            size, tth = mib << 20, rhash_tth(path)
            peer = Eiskalt(self.folder("source"), "source", self.hub)
            peer.share(share)
            peer.join()
            shape_loopback(rate)
            ours, ref, closes = [], [], []
            try:
                for _ in range(self.args.runs):
                    engine = Engine(self.host, self.folder("engine"), self.hub)
                    time.sleep(1.5)
                    r = self._timed_download(engine.download_folders, size,
                                             lambda: engine.get("/downloads/add", **magnet(tth, size)))
                    engine.stop()
                    closes.append(closed_for_time(engine.log.name))
                    if r is not None:
                        ours.append(r)
                    sink = Eiskalt(self.folder("sink"), "sink", self.hub, active=True)
                    sink.join(["source"])
                    try:
                        r = self._timed_download(sink.download_folders, size,
                                                 lambda: sink.fetch("source", "movie.bin", size))
                    finally:
                        sink.stop()
                    if r is not None:
                        ref.append(r)
            finally:
                shape_loopback(None)
                peer.stop()
            ideal = size * 8 / float(rate[:-4]) / (1e6 if rate.endswith("mbit") else 1e3)
            self.row(f"{mib} MiB over {name} (ideal {ideal:.0f} s), download time", ours, ref, "s", "{:.1f}",
                     "eiskalt from eiskalt")
            self.row(f"{mib} MiB over {name}, peer connections closed for time", closes, [], "", "{:.0f}")
        self.far()
        self.three()
        self.play_after_login()

    # A source 50 ms away at full speed: the downloader's listening port is reached through
    # a relay that holds every byte 25 ms each way. The hub tells everyone that their
    # address is 127.0.0.2, where the relays listen, so the source connects through them.
    def far(self):
        hub = Hub(self.host, "127.0.0.2")
        peer = Eiskalt(self.folder("source"), "source", hub)
        peer.share(self.share)
        peer.join()
        ours, ref, paths = [], [], []
        try:
            for _ in range(self.args.runs):
                engine = Engine(self.host, self.folder("engine"), hub, external_ip="127.0.0.2")
                relay = DelayRelay("127.0.0.2", engine.tcp_port, 0.025)
                answers = forward_udp("127.0.0.2", engine.udp_port)
                time.sleep(1.5)
                r = self._timed_download(engine.download_folders, self.size,
                                         lambda: engine.get("/downloads/add", **magnet(self.tth, self.size)))
                engine.stop()
                relay.stop()
                answers.close()
                paths.append(relay.count)
                if r is not None:
                    ours.append(r)
                sink = Eiskalt(self.folder("sink"), "sink", hub, active=True, external_ip="127.0.0.2",
                               settings='<NoIpOverride type="int">1</NoIpOverride>\n')
                relay = DelayRelay("127.0.0.2", sink.in_port, 0.025)
                sink.join(["source"])
                try:
                    r = self._timed_download(sink.download_folders, self.size,
                                             lambda: sink.fetch("source", "movie.bin", self.size))
                finally:
                    sink.stop()
                    relay.stop()
                paths.append(relay.count)
                if r is not None:
                    ref.append(r)
        finally:
            peer.stop()
            hub.stop()
        self.row(f"{self.size >> 20} MiB at 50 ms round trip, download time", ours, ref, "s", "{:.2f}",
                 "eiskalt from eiskalt")
        self.row("connections through the relay (engine, eiskalt; each run)", paths, [], "", "{:.0f}")

    def _timed_download(self, folders, size, start):
        """Seconds from the first byte on disk to the last (slow links: long waits); None
        when it did not finish."""
        r = timed_download(folders, size, start, 120, 600, 0.01)
        return None if r is None else r[1]

    # Three sources, each told to limit its uploads to 10 MiB/s (MaxUploadSpeedMain; the
    # eiskaltdcpp-daemon 2.4.2 here does not apply it, so the sources run at full speed):
    # the engine finds them by its search; eiskalt gets the file lists of all three and
    # matches its queue to them.
    def three(self):
        nicks = ("source1", "source2", "source3")
        limit = '<MaxUploadSpeedMain type="int">10240</MaxUploadSpeedMain>\n'
        peers = []
        for nick in nicks:
            peer = Eiskalt(self.folder(nick), nick, self.hub, settings=limit)
            peer.share(self.share)
            peer.join()
            peers.append(peer)
        ours, ref = [], []
        try:
            for _ in range(self.args.runs):
                engine = Engine(self.host, self.folder("engine"), self.hub)
                time.sleep(1.5)
                r = self._timed_download(engine.download_folders, self.size,
                                         lambda: engine.get("/downloads/add", **magnet(self.tth, self.size)))
                engine.stop()
                if r is not None:
                    ours.append(r)
                sink = Eiskalt(self.folder("sink"), "sink", self.hub, active=True)
                sink.join(list(nicks))
                for nick in nicks[1:]:
                    sink.call("list.download", huburl=self.hub.url, nick=nick)
                wait_until(lambda: sum(n + "." in json.dumps(sink.call("list.local", separator=";"))
                                       for n in nicks[1:]) == 2, 30, 0.1)

                def start():
                    sink.fetch(nicks[0], "movie.bin", self.size)
                    sink.call("queue.matchlists")

                try:
                    r = self._timed_download(sink.download_folders, self.size, start)
                finally:
                    sink.stop()
                if r is not None:
                    ref.append(r)
        finally:
            for peer in peers:
                peer.stop()
        self.row(f"{self.size >> 20} MiB from three sources, download time", ours, ref, "s",
                 "{:.1f}", "eiskalt from eiskalt")

    # /play of a file only a peer has, asked the moment the engine shows on the hub.
    def play_after_login(self):
        peer = self.source()
        first = []
        for _ in range(self.args.runs):
            engine = Engine(self.host, self.folder("engine"), self.hub)
            try:
                wait_until(lambda: "tamsken_user" in json.dumps(peer.call("hub.getusers", huburl=self.hub.url,
                                                                        separator=";")), 30, 0.005)
                t, _, _ = read_stream(engine.url("/play", **magnet(self.tth, self.size)), 1, 15)
                if t is not None:
                    first.append(t * 1000)
            finally:
                engine.stop()
        peer.stop()
        self.row("/play of a file only a peer has, asked right after login, first body byte", first, [], "ms", "{:.0f}")

    def finish(self):
        self.hub.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        print_table(f"file {self.size >> 20} MiB, {self.args.runs} runs each", self.rows)


def fake_tth(i):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
    text, n = "", i + 1
    for _ in range(39):
        text += alphabet[n % 32]
        n = n // 32 + 7 * i + 3
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=512, help="file size in MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--only", default="stream,transfers,play,memory,probe,links")
    args = parse_args(parser)
    enter_netns(args)
    run(Bench(args), args)


def parse_args(parser):
    """The arguments of parser and --build, which every bench takes."""
    parser.add_argument("--build", default=os.environ.get("QUARN_BENCH_BUILD", os.path.join(ROOT, "build/bench")),
                        help="build folder holding bench/BenchHost (default: QUARN_BENCH_BUILD, else build/bench)")
    return parser.parse_args()


def enter_netns(args, nginx=True):
    """Outside the namespace: makes sure of BenchHost (and nginx when the bench serves
    files beside it), and runs this script again inside one. Inside: returns."""
    if os.environ.get("QUARN_IN_NETNS"):
        return
    if nginx and not shutil.which("nginx"):
        subprocess.run(["apt-get", "install", "-y", "nginx-light"], check=True, stdout=subprocess.DEVNULL)
    if not os.path.exists(os.path.join(args.build, "bench", "BenchHost")):
        subprocess.run(["bash", "scripts/build.sh", args.build, "-DQUARN_BUILD_GUI=OFF"], cwd=ROOT, check=True,
                       env=dict(os.environ, QUARN_TARGETS="BenchHost"))
    os.execvp("bash", ["bash", os.path.join(ROOT, "scripts/netns.sh"), sys.executable] + sys.argv)


def run(bench, args):
    """The figures of args.only, then the table."""
    try:
        for name in args.only.split(","):
            print(name, flush=True)
            getattr(bench, name)()
    finally:
        reap_children()
        bench.finish()


if __name__ == "__main__":
    main()
