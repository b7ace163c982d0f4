#!/usr/bin/env python3
"""The running instrument's web server from outside, each figure beside a baseline of the same run:
- wrk, keep-alive, 32 connections, a 64 KiB file from the instrument and the same file from
  nginx-light (one worker, its own configuration on a free loopback port, the instrument's own
  certificate and key), over HTTP and over HTTPS: requests/s and p99 latency;
- the live values of a 16-point group by wrk, 8 connections kept alive on one web session, beside
  nginx serving a file of the same size over the same TLS (the same certificate and key, TLS 1.2
  and 1.3 without session tickets): requests/s and the CPU time per request of each server's
  processes from /proc, three rounds in turn, min/median/max;
- "hgroupsd" paging latency over HTTP (a page back through 100 one-second samples of recorded
  history) beside the same page read of the web data cache called directly, both timed by
  bench/app/web_draw_probe;
- the live values' p99 over 3 sessions while the fourth pages through history, beside the same
  without the paging (three runs of each in turn, medians).

usage: bench_web.py QUILLMERE_BINARY WEB_DRAW_PROBE [SECONDS]
Exit status 1 when a goal is missed (the table is printed either way)."""
import http.client
import os
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_instrument import cpu_seconds, print_compared, start, stop
from bench_modbus import claim, free_port, wait_listening, CLAIM_PASSWORD

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
MASTER = os.path.join(ROOT, "tests", "support", "qm_master.py")
WRK = "/usr/bin/wrk"
NGINX = "/usr/sbin/nginx"
ENGINEER = "4"
FILE_BYTES = 64 << 10
SESSIONS = 4
GROUP_POINTS = 16
HISTORY_SECONDS = 240  # two full pages of one-second samples after the set-up
PAGE_RUNS = 30
FILE_RATE_GOAL, FILE_P99_GOAL = 0.3, 4.0
LIVE_CONNECTIONS, LIVE_ROUNDS = 8, 3
LIVE_RATE_GOAL, LIVE_CPU_GOAL = 0.5, 2.0
PAGE_GOAL = 1.5
BESIDE_PAGING_GOAL = 2.0
BESIDE_PAGING_RUNS = 3  # runs without and with the paging, in turn

NGINX_CONF = """worker_processes 1;
daemon off;
master_process on;
user root;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  types {{ image/png png; }}
  server {{
    listen 127.0.0.1:{http};
    listen 127.0.0.1:{https} ssl;
    ssl_certificate {pem};
    ssl_certificate_key {pem};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets off;
    root {root};
  }}
}}
"""


def master(*args):
    out = subprocess.run(["/usr/bin/python3", MASTER, *args], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"qm_master {' '.join(args[:1])} {args[2:]}: {out.stdout}{out.stderr}")
    return out.stdout.strip()


def milliseconds(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(url, connections, seconds, cookie=None, threads=1):
    """(requests/s, p99 ms) of one wrk run, started now (a process to wait for)."""
    # The server keeps a connection only when the request asks for it (as HTTP/1.0 clients do).
    args = [WRK, "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", "--timeout", "10s",
            "-H", "Connection: keep-alive"]
    if cookie:
        args += ["-H", f"Cookie: session={cookie}"]
    return subprocess.Popen(args + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def wrk_figures(proc):
    return wrk_counts(proc)[:2]


def wrk_counts(proc):
    """(requests/s, p99 ms, requests) of a wrk run."""
    out = proc.communicate()[0]
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    count = re.search(r"^\s*(\d+) requests in", out, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not rate or not p99 or not count or errors:
        raise SystemExit(f"wrk: {out}")
    return float(rate.group(1)), milliseconds(p99.group(1)), int(count.group(1))


def process_tree(pid):
    """The process and its children (nginx's master and its worker)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [pid] + [int(c) for c in f.read().split()]
    except FileNotFoundError:
        return [pid]


def rate_and_cpu(url, cookie, pids, seconds):
    """(requests/s, CPU microseconds per request) of the servers' processes, measured from outside,
    for wrk with LIVE_CONNECTIONS kept alive on one session."""
    answered(url, cookie)
    before = sum(cpu_seconds(p) for p in pids)
    rate, _, count = wrk_counts(wrk(url, LIVE_CONNECTIONS, seconds, cookie, threads=2))
    after = sum(cpu_seconds(p) for p in pids)
    return rate, 1e6 * (after - before) / max(count, 1)


def spread(values, digits=1):
    low, mid, high = min(values), statistics.median(values), max(values)
    return f"{low:.{digits}f}/{mid:.{digits}f}/{high:.{digits}f}"


def rounds_row(name, ours, theirs, unit, base_name, goal, at_least):
    """A row of rounds (min/median/max of each side and of the ratios taken round by round), judged
    on the median ratio."""
    ratios = [o / t if t else float("inf") for o, t in zip(ours, theirs)]
    ok = statistics.median(ratios) >= goal if at_least else statistics.median(ratios) <= goal
    return (name, f"{spread(ours)} {unit}", f"{spread(theirs)} {unit} {base_name}", f"{spread(ratios, 2)}x",
            f"{'>=' if at_least else '<='} {goal:.2f}x", "ok" if ok else "MISSED")


def answered(url, cookie=None):
    """The body of one GET, which must answer 200."""
    args = ["/usr/bin/curl", "-sk", "--max-time", "20", "-w", "\n%{http_code}", url]
    if cookie:
        args[1:1] = ["-b", f"session={cookie}"]
    for _ in range(60):  # the server reopens its ports once after the configuration
        out = subprocess.run(args, capture_output=True).stdout
        body, _, code = out.rpartition(b"\n")
        if code != b"000":
            break
        time.sleep(0.5)
    if code != b"200":
        raise SystemExit(f"{url}: {code.decode()} {body[:200]!r}")
    return body


def run_wrk(url, connections, seconds, cookie=None):
    answered(url, cookie)
    return wrk_figures(wrk(url, connections, seconds, cookie))


def over_sessions(url, cookies, connections, seconds):
    """wrk on each session at once, the connections shared out: (requests/s in all, worst p99)."""
    answered(url, cookies[0])
    procs = [wrk(url, connections // len(cookies) + (i < connections % len(cookies)), seconds, c)
             for i, c in enumerate(cookies)]
    figures = [wrk_figures(p) for p in procs]
    return sum(r for r, _ in figures), max(p for _, p in figures)


def login(https_port):
    context = ssl._create_unverified_context()  # the instrument's own certificate
    body = b""
    for _ in range(50):
        c = http.client.HTTPSConnection("127.0.0.1", https_port, context=context, timeout=30)
        try:
            c.request("POST", "/auth/login", body=f"username=Engineer&password={CLAIM_PASSWORD}",
                      headers={"Content-Type": "application/x-www-form-urlencoded"})
            r = c.getresponse()
            body = r.read()
            cookie = re.search(r"session=([0-9a-f]{16})", r.getheader("Set-Cookie") or "")
            if b"home.html" in body and cookie:
                return cookie.group(1)
        except (http.client.HTTPException, OSError):
            pass  # the server reopening its ports after the configuration
        finally:
            c.close()
        time.sleep(0.5)  # a login held after another one from this address
    raise SystemExit(f"no web session: {body!r}")


class Pager:
    """One session paging through history: hgroupsh, then a page back and forth, over and over."""

    def __init__(self, https_port, cookie):
        self.conn = http.client.HTTPSConnection("127.0.0.1", https_port, context=ssl._create_unverified_context(),
                                                timeout=30)
        self.cookie = cookie
        self.stopped = threading.Event()

    def get(self, path):
        for attempt in range(2):
            try:
                self.conn.request("GET", "/api/v1/instruments/1/" + path,
                                  headers={"Cookie": f"session={self.cookie}", "Connection": "keep-alive"})
                return self.conn.getresponse().read()
            except (http.client.HTTPException, OSError):
                # A kept connection the server closed meanwhile (a full table drops idle ones first).
                self.conn.close()
                if attempt:
                    raise
        return b""

    def page_back(self):
        """Opens the history anew and pages back (it reads the older 100 samples)."""
        self.get("hgroupsh?group=0&interval=1")
        self.get("hgroupsd?group=0&direction=1")  # the latest page; the one before it is read now
        body = self.get("hgroupsd?group=0&direction=0")
        if b'"data"' not in body:
            raise SystemExit(f"hgroupsd: {body[:300]!r}")

    def run(self):
        while not self.stopped.is_set():
            self.page_back()


def nginx_start(tmp, pem, root):
    http_port, https_port = free_port(), free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(tmp=tmp, http=http_port, https=https_port, pem=pem, root=root))
    proc = subprocess.Popen([NGINX, "-c", conf, "-p", tmp, "-e", os.path.join(tmp, "error.log")], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wait_listening(https_port)
    return proc, http_port, https_port


def configure(modbus):
    claim(modbus)
    master("web", str(modbus), CLAIM_PASSWORD, ENGINEER)
    master("config", str(modbus), CLAIM_PASSWORD, "on")
    master("set", str(modbus), CLAIM_PASSWORD, "0xE4000000", "1", "int")  # Server Enable
    master("set", str(modbus), CLAIM_PASSWORD, "0xE4000001", "0", "int")  # Security off: files over HTTP too
    for p in range(GROUP_POINTS):  # virtual channels 1..16 in group 1, recorded every second
        master("set", str(modbus), CLAIM_PASSWORD, f"0x{0xE700020C + p:08X}", str(0x2101 + p), "int")
    master("set", str(modbus), CLAIM_PASSWORD, "0xE7000205", "3", "i32")
    master("config", str(modbus), CLAIM_PASSWORD, "off")


def ratio_row(name, value, base, unit, base_name, goal, at_least):
    ratio = value / base if base else float("inf")
    ok = ratio >= goal if at_least else ratio <= goal
    return (name, f"{value:.1f} {unit}", f"{base:.1f} {unit} {base_name}", f"{ratio:.2f}x",
            f"{'>=' if at_least else '<='} {goal:.2f}x", "ok" if ok else "MISSED")


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binary, probe = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    tmp = tempfile.mkdtemp(prefix="quillmere-web-bench-")
    os.chmod(tmp, 0o755)
    state = os.path.join(tmp, "state")
    root = os.path.join(tmp, "root")
    os.makedirs(state)
    os.makedirs(root)
    modbus, http_port, https_port, history = free_port(), free_port(), free_port(), free_port()
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write(f'[identity]\nmac = "02:12:34:56:78:9c"\n\n[ports]\nmodbus = {modbus}\nhttp = {http_port}\n'
                f"https = {https_port}\nhistory = {history}\n")
    payload = os.urandom(FILE_BYTES)
    rows = []
    nginx = None
    proc, _, _ = start(binary, state)
    try:
        wait_listening(modbus)
        recording_from = time.monotonic()
        configure(modbus)
        wait_listening(https_port)
        for directory in (os.path.join(state, "startup"), root):
            with open(os.path.join(directory, "bench.png"), "wb") as f:
                f.write(payload)
        pem = os.path.join(state, "startup", "certs", "server.pem")
        nginx, nginx_http, nginx_https = nginx_start(tmp, pem, root)
        for scheme, ours, theirs in (("http", http_port, nginx_http), ("https", https_port, nginx_https)):
            our_rate, our_p99 = run_wrk(f"{scheme}://127.0.0.1:{ours}/bench.png", 32, seconds)
            their_rate, their_p99 = run_wrk(f"{scheme}://127.0.0.1:{theirs}/bench.png", 32, seconds)
            name = f"64 KiB file, {scheme.upper()}, 32 connections"
            rows.append(ratio_row(f"{name}: requests/s", our_rate, their_rate, "/s", "nginx", FILE_RATE_GOAL, True))
            rows.append(ratio_row(f"{name}: p99", our_p99, their_p99, "ms", "nginx", FILE_P99_GOAL, False))

        cookies = [login(https_port) for _ in range(SESSIONS)]
        live_url = f"https://127.0.0.1:{https_port}/api/v1/instruments/1/rtgroups?group=0"
        live_bytes = len(answered(live_url, cookies[0]))
        with open(os.path.join(root, "same.png"), "wb") as f:
            f.write(b"a" * live_bytes)
        static_url = f"https://127.0.0.1:{nginx_https}/same.png"
        if len(answered(static_url)) != live_bytes:
            raise SystemExit("nginx's file is not the live values' size")
        # In turn, so that a change of the host's load between runs moves both sides alike.
        live, static = [], []
        for _ in range(LIVE_ROUNDS):
            live.append(rate_and_cpu(live_url, cookies[0], [proc.pid], seconds))
            static.append(rate_and_cpu(static_url, cookies[0], process_tree(nginx.pid), seconds))
        name = (f"live values of {GROUP_POINTS} points ({live_bytes} bytes), HTTPS, {LIVE_CONNECTIONS} connections "
                f"kept alive, 1 session, {LIVE_ROUNDS} rounds min/median/max")
        base = "nginx same-size file"
        rows.append(rounds_row(f"{name}: requests/s", [r for r, _ in live], [r for r, _ in static], "/s", base,
                               LIVE_RATE_GOAL, True))
        rows.append(rounds_row(f"{name}: CPU/request", [c for _, c in live], [c for _, c in static], "us", base,
                               LIVE_CPU_GOAL, False))

        # History: wait until two full pages are recorded.
        left = HISTORY_SECONDS - (time.monotonic() - recording_from)
        if left > 0:
            time.sleep(left)
        cookies = [login(https_port) for _ in range(SESSIONS)]  # the idle sessions have ended meanwhile
        # Pages and their baseline timed by one C++ client, over plain HTTP (TLS is measured by the
        # file rows; the baseline has none), one of each in turn.
        direct = subprocess.run([probe, str(history), str(http_port), cookies[SESSIONS - 1], "0", "1", str(PAGE_RUNS)],
                                capture_output=True, text=True)
        lines = {line.split()[0]: line.split()[1:] for line in direct.stdout.splitlines() if line.split()}
        if direct.returncode != 0 or "draw" not in lines or "page" not in lines:
            raise SystemExit(f"web_draw_probe: {direct.stdout}{direct.stderr}")
        draws = [float(w) for w in lines["draw"][1:]]
        pages = [float(w) for w in lines["page"][1:]]
        rows.append(ratio_row(f"hgroupsd page back over HTTP ({lines['page'][0]} samples), median of {PAGE_RUNS}",
                              statistics.median(pages), statistics.median(draws), "ms",
                              f"startWebPage + finishWebPage ({lines['draw'][0]} samples)", PAGE_GOAL, False))

        # Runs without and with the paging in turn, so that a change of the host's load between two
        # runs moves both sides alike; the medians are compared.
        quiet_p99s, busy_p99s = [], []
        for _ in range(BESIDE_PAGING_RUNS):
            quiet_p99s.append(over_sessions(live_url, cookies[:SESSIONS - 1], 50, seconds)[1])
            pager = Pager(https_port, cookies[SESSIONS - 1])
            paging = threading.Thread(target=pager.run)
            paging.start()
            try:
                busy_p99s.append(over_sessions(live_url, cookies[:SESSIONS - 1], 50, seconds)[1])
            finally:
                pager.stopped.set()
                paging.join()
        rows.append(ratio_row(f"live values p99 while another session pages history, median of {BESIDE_PAGING_RUNS}",
                              statistics.median(busy_p99s), statistics.median(quiet_p99s), "ms", "without",
                              BESIDE_PAGING_GOAL, False))
    finally:
        stop(proc)
        if nginx is not None:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    header = ("web server from outside", "quillmere", "baseline (same run)", "ratio", "goal", "")
    return print_compared(header, rows)


if __name__ == "__main__":
    sys.exit(main())
