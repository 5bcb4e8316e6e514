#!/usr/bin/env python3
"""Load benchmark of qim beside nginx, h2o, lighttpd and Caddy, run by bench/run.sh.

Like with like: for each server core count (1 and 2 by default) every server is
pinned with taskset to the same cores and runs as many workers as it has
cores (qim "threads", nginx worker_processes, h2o num-threads, Caddy
GOMAXPROCS; lighttpd is one process whatever the count). The load generators
(wrk, h2load, openssl s_time) are pinned to other cores, with one thread per
client core. Every answer a scenario times is first checked byte for byte
(body and the important header fields) against the file on disk; a server
that fails a check is left out of that scenario with the reason. Rounds are
interleaved: round i of every scenario on every server runs before round
i + 1, and the servers' order turns from round to round, so that a slow spell
of the machine falls on all alike. Figures are medians of the rounds with
their spread; ratios are taken round by round.

For every round: requests/s, p50 and p99 latency, the server's CPU time (from
/proc/<pid>/stat of its processes, threads included, before and after the
round), requests per CPU-second, its peak resident memory, the load
generator's CPU (a client near its cores' limit while the server has CPU to
spare is flagged), the CPU other processes took on the server's and the
client's cores (a disturbed round is run again, up to --retries times), and
whether the client's bytes per answer match the checked answer. Printed: per
core count, tables of requests/s, p99, requests per CPU-second and server CPU
with the qim/h2o and qim/nginx ratios, memory idle, under load and after, and
qim's figures against the targets of its open work (PASS/FAIL).

Groups of scenarios (--groups):
  plain     1 KiB, 8 KiB, 100 KiB at 64 connections, 1 KiB at 256
  page      the cached 10 KiB Pergal page (qim), beside its 1 KiB file
  compress  the page with Accept-Encoding "br, gzip" (qim), an 8 KiB style
            sheet plain, with "gzip" and with "br, gzip" (the peers compress
            under /css/ only: nginx gzip, h2o compress, Caddy encode gzip)
  tls       1 KiB over https kept alive (wrk), resumed handshakes (a new
            connection per request: wrk with "Connection: close" keeps each
            connection's TLS session; one single-threaded wrk per client
            core), full handshakes (parallel openssl s_time -new); the same
            ECDSA P-256 certificate for every server
  h2        1 KiB over HTTP/2, h2load -c 64 -m 10, over TLS (ALPN h2) and in
            clear text by prior knowledge
  extra     5 MiB file, the page with the page cache off, 32 parallel
            downloads of 100 MiB (memory), 1 KiB p99 beside two fresh 8 MiB
            renderings
  idle      memory of 10,000 idle TLS connections and 1,000 idle HTTP/2
            connections (over TLS)

qim's part of the tls, h2 and compress scenarios runs only with --qim-features
naming the feature (tls, h2, compression); otherwise it is skipped with a
message.

--mode syscalls: instead of the load, for each server strace -c -f attached
to all its processes and threads during wrk -c32 on the 1 KiB file; every
call of every thread counted, divided by the requests wrk reports. strace
slows the server, so its req/s there mean nothing.

Usage: load.py --root DIR --qim BIN --out FILE.json [--cores 1,2] [--duration 10]
               [--rounds 3] [--groups ...] [--servers ...] [--mode load|syscalls]
"""

import argparse
import email.utils
import gzip
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time
import zlib

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

ALL_GROUPS = ("plain", "page", "compress", "tls", "h2", "extra", "idle")
ALL_SERVERS = ("qim", "qim-before", "nginx", "h2o", "lighttpd", "caddy")
PEERS_TLS = ("qim", "nginx", "h2o", "caddy")

# Ports: server -> protocol -> offset from --port-base (28181: qim on 28181,
# nginx 28182, ...; below the kernel's range of ephemeral ports, which the
# clients of the machine's other programs take from). "http" is HTTP/1.1 in
# clear text, "https" TLS (HTTP/1.1 and h2 by ALPN), "h2c" HTTP/2 in clear
# text by prior knowledge.
PORT_OFFSETS = {
    "qim": {"http": 0, "h2c": 0, "https": 10},
    "nginx": {"http": 1, "https": 11, "h2c": 21},
    "lighttpd": {"http": 2},
    "qim-before": {"http": 3},
    "h2o": {"http": 4, "h2c": 4, "https": 14},
    "caddy": {"http": 5, "h2c": 5, "https": 15},
}
PORTS = {}


def set_ports(base):
    PORTS.clear()
    for name, offsets in PORT_OFFSETS.items():
        PORTS[name] = {proto: base + off for proto, off in offsets.items()}

# Scenarios: name, group, client kind, path, connections, servers, request
# header fields, host sent (None: the address), what the body must be, the
# qim feature it needs.
#   kinds: wrk (HTTP/1.1 clear), wrk-tls, wrk-tls-close (a new connection per
#   request, TLS session kept by wrk), s_time-new (full handshakes), h2load-tls,
#   h2load-h2c
H1 = ("qim", "qim-before", "nginx", "h2o", "lighttpd", "caddy")
SCENARIOS = [
    # name           group      kind     path            conns servers headers host feature
    ("1KiB", "plain", "wrk", "/1k.txt", 64, H1, (), None, None),
    ("8KiB", "plain", "wrk", "/page8k.html", 64, H1, (), None, None),
    ("100KiB", "plain", "wrk", "/100k.bin", 64, H1, (), None, None),
    ("1KiB-c256", "plain", "wrk", "/1k.txt", 256, H1, (), None, None),
    ("page-10KiB", "page", "wrk", "/page.md", 64, ("qim", "qim-before"), (), None, None),
    ("page-10KiB-br", "compress", "wrk", "/page.md", 64, ("qim",),
     ("Accept-Encoding: br, gzip",), None, "compression"),
    ("css-8KiB", "compress", "wrk", "/css/style8k.css", 64, ("qim", "nginx", "h2o", "caddy"),
     (), None, None),
    ("css-8KiB-gzip", "compress", "wrk", "/css/style8k.css", 64, ("qim", "nginx", "h2o", "caddy"),
     ("Accept-Encoding: gzip",), None, "compression"),
    ("css-8KiB-br", "compress", "wrk", "/css/style8k.css", 64, ("qim", "nginx", "h2o", "caddy"),
     ("Accept-Encoding: br, gzip",), None, "compression"),
    ("tls-1KiB", "tls", "wrk-tls", "/1k.txt", 64, PEERS_TLS, (), None, "tls"),
    ("tls-resumed", "tls", "wrk-tls-close", "/1k.txt", 64, PEERS_TLS, ("Connection: close",),
     None, "tls"),
    ("tls-full", "tls", "s_time-new", "/1k.txt", 0, PEERS_TLS, (), None, "tls"),
    ("h2-tls-1KiB", "h2", "h2load-tls", "/1k.txt", 64, PEERS_TLS, (), None, "h2"),
    ("h2c-1KiB", "h2", "h2load-h2c", "/1k.txt", 64, PEERS_TLS, (), None, "h2"),
    ("5MiB", "extra", "wrk", "/5m.bin", 64, H1, (), None, None),
    # The same page from an application with the page cache off: every
    # request renders it.
    ("page-10KiB-uncached", "extra", "wrk", "/page.md", 64, ("qim", "qim-before"), (),
     "uncached.bench", None),
]
# Kinds whose client gets every core left (handshakes cost the client more
# than the server; h2load drives the fastest servers near its cores' limit).
WIDE_KINDS = ("wrk-tls-close", "s_time-new", "h2load-tls", "h2load-h2c")
PROTOCOL_OF = {"wrk": "http", "wrk-tls": "https", "wrk-tls-close": "https", "s_time-new": "https",
               "h2load-tls": "https", "h2load-h2c": "h2c"}
FEATURES_NEEDING = {"h2load-tls": ("tls", "h2"), "h2load-h2c": ("h2",)}
CONTENT_TYPES = {".txt": "text/plain", ".html": "text/html", ".bin": "application/octet-stream",
                 ".css": "text/css", ".md": "text/html"}
LABEL = {"1KiB": "1 KiB c=64", "8KiB": "8 KiB c=64", "100KiB": "100 KiB c=64",
         "1KiB-c256": "1 KiB c=256", "page-10KiB": "page 10 KiB (cached)",
         "page-10KiB-br": "page 10 KiB br", "css-8KiB": "CSS 8 KiB",
         "css-8KiB-gzip": "CSS 8 KiB gzip", "css-8KiB-br": "CSS 8 KiB br,gzip",
         "tls-1KiB": "TLS 1 KiB c=64", "tls-resumed": "TLS resumed hs/s",
         "tls-full": "TLS full hs/s", "h2-tls-1KiB": "h2 TLS 1 KiB", "h2c-1KiB": "h2c 1 KiB",
         "5MiB": "5 MiB c=64", "page-10KiB-uncached": "page 10 KiB uncached"}

DISTURBED_PCT = 15.0
CLIENT_LIMIT = 0.85  # a client using this share of its cores may be what limits


T0 = time.perf_counter()


def log(*items):
    print(f"[{time.perf_counter() - T0:5.0f}s]", *items, file=sys.stderr, flush=True)


# ---- /proc -------------------------------------------------------------------------


def descendants(pid):
    """The process and all its descendants (children of any of its threads)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo.extend(int(x) for x in f.read().split())
            except OSError:
                pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_seconds(pids):
    """utime + stime of the processes (all their threads), from /proc/<pid>/stat."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


def thread_count(pids):
    n = 0
    for pid in pids:
        try:
            n += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return n


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE // 1024
        except OSError:
            pass
    return total


def cpu_busy(cpus=None):
    """Busy CPU seconds so far (all but idle and I/O wait; interrupt time is
    counted too, as the kernel also charges it to the task it interrupted),
    of the whole machine or of the given cores."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            if not line.startswith("cpu"):
                break
            name, *rest = line.split()
            if cpus is None and name != "cpu":
                continue
            if cpus is not None and (name == "cpu" or int(name[3:]) not in cpus):
                continue
            fields = [int(x) for x in rest[:8]]
            total += sum(fields) - fields[3] - fields[4]
    return total / CLK_TCK


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def cpulist(cpus):
    return ",".join(str(c) for c in cpus)


# ---- HTTP/1.1 client for the checks ------------------------------------------------


class Answer:
    def __init__(self, status, headers, body, raw_size, head_text):
        self.status, self.headers, self.body = status, headers, body
        self.raw_size, self.head_text = raw_size, head_text

    def header(self, name):
        for k, v in self.headers:
            if k == name:
                return v
        return None


def read_answer(sock, buf=b"", until_close=False):
    """Reads one answer from sock; returns (Answer, bytes left over)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the header ended")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    head_size = len(head) + 4
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
    if not m:
        raise ValueError(f"bad status line {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k.strip().lower(), v.strip()))
    ans = Answer(int(m.group(1)), headers, b"", 0, head.decode("latin-1"))
    te = (ans.header("transfer-encoding") or "").lower()
    cl = ans.header("content-length")
    if te == "chunked":
        body, raw = b"", 0
        while True:
            while b"\r\n" not in rest:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed inside a chunked body")
                rest += chunk
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            raw += len(size_line) + 2
            while len(rest) < size + 2:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed inside a chunk")
                rest += chunk
            if size == 0:
                # No trailers expected: the last chunk's line break ends it.
                rest = rest[2:]
                raw += 2
                break
            body += rest[:size]
            rest = rest[size + 2:]
            raw += size + 2
        ans.body, ans.raw_size = body, head_size + raw
    elif cl is not None and not until_close:
        n = int(cl)
        while len(rest) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"closed after {len(rest)} of {n} body bytes")
            rest += chunk
        ans.body, rest = rest[:n], rest[n:]
        ans.raw_size = head_size + n
    else:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        ans.body, rest = rest, b""
        ans.raw_size = head_size + len(ans.body)
    return ans, rest


def client_tls_context(alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def connect(port, tls=False, ctx=None, session=None, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls:
        s = (ctx or client_tls_context()).wrap_socket(s, session=session)
    return s


def http_get_status(port, path, timeout=1.0, host=None):
    """One GET over a fresh clear-text connection; the status code or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host or 'localhost'}\r\n"
                      f"Connection: close\r\n\r\n".encode())
            data = s.recv(64)
            m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
            return int(m.group(1)) if m else None
    except OSError:
        return None


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def decode(body, coding):
    if coding in (None, "", "identity"):
        return body
    if coding == "gzip":
        return gzip.decompress(body)
    if coding == "deflate":
        return zlib.decompress(body)
    if coding == "br":
        import brotli  # Debian python3-brotli
        return brotli.decompress(body)
    if coding == "zstd":
        import zstandard  # Debian python3-zstandard
        return zstandard.ZstdDecompressor().decompress(body, max_output_size=1 << 26)
    raise ValueError(f"unknown coding {coding}")


# ---- servers -----------------------------------------------------------------------


class Proc:
    """One server process (with its workers and threads), pinned to cores."""

    def __init__(self, name, argv, ports, cwd=None, stderr=None, env=None, ready_path="/1k.txt"):
        self.name, self.argv, self.ports, self.cwd = name, argv, ports, cwd
        self.stderr_path, self.env, self.ready_path = stderr, env, ready_path
        self.proc = None
        self.start_ms = self.start_cpu_ms = None
        self.root_comm = None

    def start(self, cpus):
        for port in self.ports:
            if port_open(port):
                raise RuntimeError(f"port {port} already answers: another server is running there")
        err = open(self.stderr_path, "ab") if self.stderr_path else subprocess.DEVNULL
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(["taskset", "-c", cpulist(cpus)] + self.argv, cwd=self.cwd,
                                     stdout=err, stderr=err, env=self.env,
                                     start_new_session=True)
        deadline = t0 + 15
        http_port = self.ports[0] if self.ready_path else None
        while time.perf_counter() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} ended at start with status {self.proc.returncode}"
                                   + (f" (see {self.stderr_path})" if self.stderr_path else ""))
            if http_port and http_get_status(http_port, self.ready_path, timeout=0.2) == 200:
                ready = all(port_open(p) for p in self.ports[1:])
            else:
                ready = not http_port and all(port_open(p) for p in self.ports)
            if ready:
                self.start_ms = (time.perf_counter() - t0) * 1000
                # The CPU the server spent to get there: on a busy machine the
                # wall time also holds the time spent waiting for a core.
                self.start_cpu_ms = cpu_seconds(self.pids()) * 1000
                self.root_comm = comm(self.proc.pid)
                return
            time.sleep(0.002)
        raise RuntimeError(f"{self.name} did not answer within 15 s")

    def pids(self):
        return descendants(self.proc.pid)

    def rss_pids(self):
        # Helpers of another program (h2o's crash handler is a perl script)
        # are not the server's memory; h2o's key process (neverbleed) is.
        return [p for p in self.pids() if comm(p) == self.root_comm]

    def rss(self):
        return rss_kib(self.rss_pids())

    def take_stderr_size(self):
        """Bytes written to the standard error file since the last call; the
        file is emptied (it is open for appending) so long runs stay small."""
        if not self.stderr_path or not os.path.exists(self.stderr_path):
            return 0
        size = os.path.getsize(self.stderr_path)
        os.truncate(self.stderr_path, 0)
        return size

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # Only the process group this script started.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Server:
    """What a benchmark compares: a name and the process serving each protocol."""

    def __init__(self, name, procs, note=""):
        self.name, self.note = name, note
        self.procs = procs  # protocol -> Proc

    def port(self, protocol):
        return PORTS[self.name][protocol]

    def all_procs(self):
        seen = []
        for p in self.procs.values():
            if p not in seen:
                seen.append(p)
        return seen


# ---- configurations ----------------------------------------------------------------


def write_configs(root, workers, names, qim_features, qim_before):
    """Writes every server's configuration for this worker count; returns the
    servers, each with its processes (not started)."""
    site = os.path.join(root, "site")
    public = os.path.join(site, "Public")
    conf = os.path.join(root, "conf", f"w{workers}")
    logs = os.path.join(root, "logs")
    cert, key = os.path.join(root, "conf", "cert.pem"), os.path.join(root, "conf", "key.pem")
    os.makedirs(conf, exist_ok=True)
    servers = {}

    # qim: the clear-text listener (HTTP/1.1, and HTTP/2 by prior knowledge
    # once it has it) in one process; the TLS listener, when measured, in a
    # second one, so each runs its own `threads` loops on the same cores.
    with open(os.path.join(root, "conf", "qim.settings.base.json")) as f:
        base = json.load(f)

    def qim_site(folder, entries):
        os.makedirs(os.path.join(folder, "bin"), exist_ok=True)
        os.makedirs(os.path.join(folder, "JSON"), exist_ok=True)
        settings = dict(base, http_servers=entries)
        with open(os.path.join(folder, "JSON", "Qim.settings.json"), "w") as f:
            json.dump(settings, f, indent=1)
        return os.path.join(folder, "bin", "qim")

    if "qim" in names:
        qim_bin = qim_site(site, {"bench": {"host": "127.0.0.1", "port": PORTS["qim"]["http"],
                                            "threads": workers}})
        clear = Proc("qim", [qim_bin], [PORTS["qim"]["http"]], cwd=root,
                     stderr=os.path.join(logs, "qim.stderr"))
        procs = {"http": clear, "h2c": clear}
        if "tls" in qim_features:
            tls_site = os.path.join(root, "site-tls")
            tls_bin = qim_site(tls_site, {"bench-tls": {
                "host": "127.0.0.1", "port": PORTS["qim"]["https"], "threads": workers,
                "tls": {"certificates": [{"certificate": cert, "key": key}]}}})
            shutil.copy2(qim_bin, tls_bin)  # the build of this run, not an older copy
            procs["https"] = Proc("qim-tls", [tls_bin], [PORTS["qim"]["https"]], cwd=root,
                                  stderr=os.path.join(logs, "qim-tls.stderr"), ready_path=None)
        servers["qim"] = Server("qim", procs, f'"threads": {workers}')
    if "qim-before" in names and qim_before:
        folder = os.path.dirname(os.path.dirname(qim_before))
        qim_site(folder, {"bench": {"host": "127.0.0.1", "port": PORTS["qim-before"]["http"],
                                    "threads": workers}})
        p = Proc("qim-before", [qim_before], [PORTS["qim-before"]["http"]], cwd=root,
                 stderr=os.path.join(logs, "qim-before.stderr"))
        servers["qim-before"] = Server("qim-before", {"http": p}, f'"threads": {workers}')

    if "nginx" in names:
        ngx = os.path.join(root, "nginx")
        for d in ("logs", "tmp"):
            os.makedirs(os.path.join(ngx, d), exist_ok=True)
        P = PORTS["nginx"]
        path = os.path.join(conf, "nginx.conf")
        with open(path, "w") as f:
            f.write(f"""worker_processes {workers};
worker_rlimit_nofile 40000;
daemon off;
pid {ngx}/nginx.pid;
error_log {ngx}/logs/error.log;
events {{ worker_connections 20000; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  open_file_cache max=10000 inactive=60s;
  open_file_cache_valid 60s;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate {cert};
  ssl_certificate_key {key};
  client_body_temp_path {ngx}/tmp/body;
  proxy_temp_path {ngx}/tmp/proxy;
  fastcgi_temp_path {ngx}/tmp/fastcgi;
  uwsgi_temp_path {ngx}/tmp/uwsgi;
  scgi_temp_path {ngx}/tmp/scgi;
  server {{
    # reuseport: the kernel deals the connections out among the workers
    # (without it one worker can take all of a client's long-lived ones).
    listen 127.0.0.1:{P['http']} reuseport;
    listen 127.0.0.1:{P['https']} ssl http2 reuseport;
    listen 127.0.0.1:{P['h2c']} http2 reuseport;
    root {public};
    # Compression where the compression scenarios ask, so that it costs the
    # plain files nothing.
    location /css/ {{
      gzip on;
      gzip_vary on;
      gzip_types text/css;
    }}
  }}
}}
""")
        p = Proc("nginx", ["nginx", "-p", ngx, "-c", path], [P["http"], P["https"], P["h2c"]],
                 stderr=os.path.join(logs, "nginx.stderr"))
        servers["nginx"] = Server("nginx", {"http": p, "https": p, "h2c": p},
                                  f"worker_processes {workers}")

    if "h2o" in names:
        P = PORTS["h2o"]
        h2o_dir = os.path.join(root, "h2o")
        os.makedirs(h2o_dir, exist_ok=True)
        path = os.path.join(conf, "h2o.conf")
        # Started as root h2o would switch to "nobody" unless told otherwise.
        user = "user: root\n" if os.geteuid() == 0 else ""
        with open(path, "w") as f:
            f.write(f"""num-threads: {workers}
{user}max-connections: 20000
pid-file: {h2o_dir}/h2o.pid
error-log: {h2o_dir}/error.log
listen:
  host: 127.0.0.1
  port: {P['http']}
listen:
  host: 127.0.0.1
  port: {P['https']}
  ssl:
    certificate-file: {cert}
    key-file: {key}
    minimum-version: TLSv1.2
    ocsp-update-interval: 0
hosts:
  default:
    paths:
      /css:
        file.dir: {public}/css
        compress: ON
      /:
        file.dir: {public}
""")
        p = Proc("h2o", ["h2o", "-c", path], [P["http"], P["https"]],
                 stderr=os.path.join(logs, "h2o.stderr"))
        servers["h2o"] = Server("h2o", {"http": p, "https": p, "h2c": p}, f"num-threads: {workers}")

    if "lighttpd" in names:
        P = PORTS["lighttpd"]
        path = os.path.join(conf, "lighttpd.conf")
        with open(path, "w") as f:
            f.write(f"""server.document-root = "{public}"
server.bind = "127.0.0.1"
server.port = {P['http']}
server.pid-file = "{logs}/lighttpd.pid"
server.errorlog = "{logs}/lighttpd.error.log"
server.max-keep-alive-requests = 1000000
server.max-connections = 16000
server.max-fds = 20000
mimetype.assign = (".html" => "text/html", ".txt" => "text/plain", ".md" => "text/plain",
                   ".css" => "text/css", ".bin" => "application/octet-stream")
""")
        p = Proc("lighttpd", ["lighttpd", "-D", "-f", path], [P["http"]],
                 stderr=os.path.join(logs, "lighttpd.stderr"))
        servers["lighttpd"] = Server("lighttpd", {"http": p}, "one process")

    if "caddy" in names:
        P = PORTS["caddy"]
        home = os.path.join(root, "caddy")
        os.makedirs(home, exist_ok=True)
        path = os.path.join(conf, "Caddyfile")
        with open(path, "w") as f:
            f.write(f"""{{
	admin off
	auto_https off
	log {{
		level ERROR
	}}
	servers {{
		protocols h1 h2 h2c
	}}
}}
http://:{P['http']} {{
	bind 127.0.0.1
	root * {public}
	@css path /css/*
	encode @css gzip
	file_server
}}
https://:{P['https']} {{
	bind 127.0.0.1
	tls {cert} {key}
	root * {public}
	file_server
}}
""")
        env = dict(os.environ, GOMAXPROCS=str(workers), HOME=home, XDG_DATA_HOME=home,
                   XDG_CONFIG_HOME=home)
        p = Proc("caddy", ["caddy", "run", "--config", path, "--adapter", "caddyfile"],
                 [P["http"], P["https"]], env=env, stderr=os.path.join(logs, "caddy.stderr"))
        servers["caddy"] = Server("caddy", {"http": p, "https": p, "h2c": p},
                                  f"GOMAXPROCS={workers}")
    return servers


# ---- checks before timing ----------------------------------------------------------


def http_date(path):
    return email.utils.formatdate(os.stat(path).st_mtime, usegmt=True)


def check_h1(server, scen, public, expected_pages, tls_info):
    """Asks as the load generator will, twice on one connection (once for
    s_time's HTTP/1.0 without a host), and checks the answers. Returns (None
    or a failure, notes, the raw answer size)."""
    name, group, kind, path, conns, _, headers, host, _ = scen
    protocol = PROTOCOL_OF[kind]
    port = server.port(protocol)
    tls = protocol == "https"
    notes = []
    if kind == "s_time-new":
        request = f"GET {path} HTTP/1.0\r\n\r\n".encode()  # what s_time -www sends
    else:
        lines = [f"GET {path} HTTP/1.1", f"Host: {host or f'127.0.0.1:{port}'}"]
        lines += [h for h in headers]
        request = ("\r\n".join(lines) + "\r\n\r\n").encode()
    close = kind in ("s_time-new", "wrk-tls-close")
    try:
        ctx = client_tls_context()
        s = connect(port, tls, ctx)
        answers, rest = [], b""
        session = s.session if tls else None
        for _ in range(1 if close else 2):
            s.sendall(request)
            a, rest = read_answer(s, rest, until_close=kind == "s_time-new")
            answers.append(a)
        if tls:
            tls_info[server.name] = f"{s.version()} {s.cipher()[0]}"
            session = s.session
        s.close()
        if kind == "wrk-tls-close":
            # wrk keeps each connection's TLS session for its next connection.
            s2 = connect(port, True, ctx, session=session)
            resumed = s2.session_reused
            s2.sendall(request)
            answers.append(read_answer(s2)[0])
            s2.close()
            if not resumed:
                notes.append("session not resumed: full handshakes")
    except (OSError, ValueError, ssl.SSLError) as e:
        return f"{type(e).__name__}: {e}", notes, 0
    a = answers[0]
    if a.status != 200:
        return f"status {a.status}", notes, 0
    for b in answers[1:]:
        if b.status != 200 or b.body != a.body:
            return "a second answer differs from the first", notes, 0
    coding = (a.header("content-encoding") or "identity").lower()
    try:
        body = decode(a.body, coding)
    except Exception as e:  # a body that does not decode is a failure of the server
        return f"body does not decode as {coding}: {e}", notes, 0
    ext = os.path.splitext(path)[1]
    want_type = CONTENT_TYPES.get(ext)
    got_type = (a.header("content-type") or "").split(";")[0].strip().lower()
    # A server may leave out the type of an unknown extension (Caddy does):
    # the receiver takes it as application/octet-stream.
    if want_type and got_type != want_type and not (
            got_type == "" and want_type == "application/octet-stream"):
        return f"Content-Type {got_type!r}, expected {want_type}", notes, 0
    cl = a.header("content-length")
    if cl is not None and int(cl) != len(a.body):
        return f"Content-Length {cl} for {len(a.body)} bytes", notes, 0
    if kind != "s_time-new" and cl is None and a.header("transfer-encoding") is None:
        return "neither Content-Length nor chunked", notes, 0
    if not close and (a.header("connection") or "").lower() == "close":
        return "the connection is not kept alive", notes, 0
    if ext == ".md":
        # A page: the identity bytes of the first check are the reference
        # for the compressed ones.
        key = (server.name, path, host)
        if coding == "identity":
            if not re.match(rb"\s*<!DOCTYPE html|\s*<html", body, re.I):
                return "the page is not an HTML document", notes, 0
            expected_pages[key] = body
        elif key in expected_pages and body != expected_pages[key]:
            return f"the {coding} page decodes to other bytes than the plain page", notes, 0
        elif key not in expected_pages:
            notes.append("page bytes compared with nothing (no plain page checked)")
    else:
        with open(os.path.join(public, path.lstrip("/")), "rb") as f:
            want = f.read()
        if body != want:
            return (f"body differs from the file ({len(body)} bytes"
                    f"{', ' + coding if coding != 'identity' else ''}, file {len(want)})"), notes, 0
        lm, file_time = a.header("last-modified"), http_date(os.path.join(public, path.lstrip("/")))
        if lm != file_time:
            return f"Last-Modified {lm!r}, file time {file_time}", notes, 0
        if not a.header("etag"):
            notes.append("no ETag")
    accept = " ".join(headers).lower()
    if "accept-encoding" in accept:
        if coding == "identity":
            return "not compressed", notes, 0
        notes.append(f"sent {coding}")
        if "accept-encoding" not in (a.header("vary") or "").lower():
            notes.append("no Vary: Accept-Encoding")
        # Each coding is a representation of its own: its validator differs.
        try:
            with connect(port, tls) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                plain_etag = read_answer(s)[0].header("etag")
            if plain_etag and plain_etag == a.header("etag"):
                notes.append("ETag the same as the identity answer's")
        except (OSError, ValueError, ssl.SSLError):
            pass
    elif coding != "identity":
        return f"compressed ({coding}) though not asked", notes, 0
    return None, notes, a.raw_size


def check_h2(server, scen, public):
    """Asks over HTTP/2 with curl (prior knowledge, or TLS with ALPN h2)."""
    name, group, kind, path, *_ = scen
    tls = kind == "h2load-tls"
    port = server.port("https" if tls else "h2c")
    url = f"{'https' if tls else 'http'}://127.0.0.1:{port}{path}"
    tmp = os.path.join(ROOT, "logs", "check")
    argv = ["curl", "-s", "--max-time", "10", "-D", tmp + ".head", "-o", tmp + ".body",
            "-w", "%{http_version} %{http_code}"]
    argv += ["-k", "--http2"] if tls else ["--http2-prior-knowledge"]
    out = subprocess.run(argv + [url], capture_output=True, text=True)
    if out.returncode != 0:
        return f"curl exit status {out.returncode}", []
    version, status = (out.stdout.split() + ["", ""])[:2]
    if version != "2":
        return f"HTTP/{version} instead of HTTP/2", []
    if status != "200":
        return f"status {status}", []
    with open(tmp + ".body", "rb") as f:
        body = f.read()
    with open(os.path.join(public, path.lstrip("/")), "rb") as f:
        want = f.read()
    if body != want:
        return f"body differs from the file ({len(body)} bytes, file {len(want)})", []
    headers = {}
    with open(tmp + ".head", encoding="latin-1") as f:
        for line in f.read().splitlines()[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
    cl = headers.get("content-length")
    if cl is not None and int(cl) != len(body):
        return f"content-length {cl} for {len(body)} bytes", []
    if headers.get("content-type", "").split(";")[0] != "text/plain":
        return f"content-type {headers.get('content-type')!r}", []
    if headers.get("last-modified") != http_date(os.path.join(public, path.lstrip("/"))):
        return f"last-modified {headers.get('last-modified')!r}", []
    return None, []


# ---- load generators ---------------------------------------------------------------

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}
SIZES = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def parse_wrk(out):
    r = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    r["rps"] = float(m.group(1)) if m else 0.0
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        r[f"p{pct}_ms"] = to_ms(m.group(1)) if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    r["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", out)
    r["socket_errors"] = m.group(1).strip() if m else ""
    m = re.search(r"(\d+) requests in [\d.]+\w+, ([\d.]+)(\w+) read", out)
    if m:
        r["requests"] = int(m.group(1))
        r["bytes_per_request"] = float(m.group(2)) * SIZES.get(m.group(3), 1) / max(1, int(m.group(1)))
    return r


def parse_h2load(out, log_path):
    r = {}
    m = re.search(r"finished in ([\d.]+)s, ([\d.]+) req/s", out)
    r["rps"] = float(m.group(2)) if m else 0.0
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                  r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    if m:
        r["requests"] = int(m.group(4))
        r["non2xx"] = int(m.group(5)) + int(m.group(6)) + int(m.group(7))
    else:
        r["requests"], r["non2xx"] = 0, 1
    m = re.search(r"status codes: (\d+) 2xx", out)
    # Answers that came after the end are counted among the codes, not the
    # requests: only fewer 2xx than successes is a fault.
    if m and r["requests"] and int(m.group(1)) < r["requests"]:
        r["non2xx"] += r["requests"] - int(m.group(1))
    m = re.search(r"traffic: .*?, ([\d.]+)(\w*B) data", out)
    if m and r["requests"]:
        r["data_per_request"] = float(m.group(1)) * SIZES.get(m.group(2), 1) / r["requests"]
    m = re.search(r"Application protocol: (\S+)", out)
    r["protocol"] = m.group(1) if m else ""
    r["socket_errors"] = ""
    lat = []
    try:
        with open(log_path) as f:
            for line in f:
                parts = line.split("\t")
                if len(parts) >= 3:
                    lat.append(int(parts[2]))
    except OSError:
        pass
    lat.sort()
    for pct, key in ((0.50, "p50_ms"), (0.99, "p99_ms")):
        r[key] = lat[min(len(lat) - 1, int(pct * len(lat)))] / 1000 if lat else float("nan")
    return r


def run_client(argv_list, client):
    """Starts the load generators (one or more processes) pinned to the client
    cores; returns them and their start times."""
    procs, starts = [], []
    for argv in argv_list:
        starts.append(time.perf_counter())
        procs.append(subprocess.Popen(["taskset", "-c", cpulist(client)] + argv,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True))
    return procs, starts


def timed_round(server, scen, layout, duration, expected_size, sample):
    """One round of one scenario on one server; the figures of the round."""
    name, group, kind, path, conns, _, headers, host, _ = scen
    protocol = PROTOCOL_OF[kind]
    proc = server.procs[protocol]
    port = server.port(protocol)
    client = layout["wide"] if kind in WIDE_KINDS else layout["client"]
    threads = len(client)
    pids = proc.pids()
    cpu0 = cpu_seconds(pids)
    busy0, sbusy0, wrk0 = cpu_busy(), cpu_busy(set(layout["server"])), children_cpu()
    cbusy0 = cpu_busy(set(client))
    wall0 = time.perf_counter()
    h2log = os.path.join(ROOT, "logs", "h2load.log")
    if kind.startswith("wrk"):
        scheme = "https" if protocol == "https" else "http"
        extra = []
        for h in headers:
            extra += ["-H", h]
        if host:
            extra += ["-H", f"Host: {host}"]
        url = f"{scheme}://127.0.0.1:{port}{path}"
        if kind == "wrk-tls-close":
            # OpenSSL 3.0's handshakes contend for locks between the threads
            # of one process (a 13-thread wrk spent 8 times the CPU per
            # handshake of a 1-thread one): one single-threaded wrk per client
            # core, the connections dealt out among them.
            n = min(threads, conns)
            argv_list = [["wrk", "-t1", f"-c{conns // n + (i < conns % n)}", f"-d{duration}s",
                          "--latency"] + extra + [url] for i in range(n)]
        else:
            argv_list = [["wrk", f"-t{min(threads, conns)}", f"-c{conns}", f"-d{duration}s",
                          "--latency"] + extra + [url]]
    elif kind.startswith("h2load"):
        scheme = "https" if kind == "h2load-tls" else "http"
        if os.path.exists(h2log):
            os.unlink(h2log)
        argv_list = [["h2load", f"-t{min(threads, conns)}", f"-c{conns}", "-m10", f"-D{duration}",
                      f"--log-file={h2log}", f"{scheme}://127.0.0.1:{port}{path}"]]
    else:  # s_time-new: sequential clients, several per client core
        argv_list = [["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                      "-time", str(duration), "-www", path]] * layout["s_time"]
    procs, starts = run_client(argv_list, client)
    # Memory is sampled on a thread of its own, so that the end of the load
    # is seen at once and the CPU figures cover the load and nothing after.
    peak, stop = [0], threading.Event()

    def sampler():
        while not stop.is_set():
            peak[0] = max(peak[0], proc.rss())
            stop.wait(sample)

    th = threading.Thread(target=sampler)
    th.start()
    outs, walls = [], []
    for p, t in zip(procs, starts):
        outs.append(p.communicate()[0])
        walls.append(time.perf_counter() - t)
    wall = time.perf_counter() - wall0
    server_cpu = cpu_seconds(proc.pids()) - cpu0
    client_cpu = children_cpu() - wrk0
    busy, sbusy = cpu_busy() - busy0, cpu_busy(set(layout["server"])) - sbusy0
    cbusy = cpu_busy(set(client)) - cbusy0
    stop.set()
    th.join()
    peak = peak[0]
    if kind.startswith("wrk") and len(outs) > 1:
        parts = [parse_wrk(o) for o in outs]
        r = {"rps": sum(x["rps"] for x in parts),
             "p50_ms": statistics.median(x["p50_ms"] for x in parts),
             # The worst process's p99: a bound on the p99 of all.
             "p99_ms": max(x["p99_ms"] for x in parts),
             "non2xx": sum(x["non2xx"] for x in parts),
             "socket_errors": "; ".join(x["socket_errors"] for x in parts if x["socket_errors"]),
             "requests": sum(x.get("requests", 0) for x in parts)}
        bprs = [x["bytes_per_request"] for x in parts if x.get("bytes_per_request")]
        if bprs:
            r["bytes_per_request"] = max(bprs, key=lambda b: abs(b - (expected_size or b)))
    elif kind.startswith("wrk"):
        r = parse_wrk(outs[0])
    elif kind.startswith("h2load"):
        r = parse_h2load(outs[0], h2log)
    else:
        total, bad = 0, 0
        r = {"rps": 0.0, "p50_ms": float("nan"), "p99_ms": float("nan"), "socket_errors": ""}
        for out, w in zip(outs, walls):
            m = re.search(r"(\d+) connections in (\d+) real seconds, (\d+) bytes read per connection",
                          out)
            if not m:
                bad += 1
                continue
            n = int(m.group(1))
            total += n
            r["rps"] += n / w
            if expected_size and abs(int(m.group(3)) - expected_size) > 0.05 * expected_size:
                r["size_mismatch"] = int(m.group(3))
        r["requests"], r["non2xx"] = total, bad
    # The load's own span (wrk and h2load say how long they loaded; s_time
    # processes each ran about the set time).
    m = (re.search(r"requests in ([\d.]+)(\w+),", outs[0])
         or re.search(r"finished in ([\d.]+)(s),", outs[0]))
    span = to_ms(m.group(1) + m.group(2)) / 1000 if m else statistics.median(walls)
    if layout["shared"]:
        sbusy = server_cpu  # one core for all: nothing to tell apart
    r.update(wall_s=wall, span_s=span, server_cpu_s=server_cpu,
             server_cpu_pct=100 * server_cpu / span,
             client_cpu_pct=100 * client_cpu / span,
             machine_cpu_pct=100 * busy / wall,
             other_on_server_cores_pct=max(0.0, 100 * (sbusy - server_cpu) / wall),
             other_on_client_cores_pct=max(0.0, 100 * (cbusy - client_cpu) / wall),
             rss_peak_kib=peak, stderr_bytes=proc.take_stderr_size())
    r["other_cpu_pct"] = 100 * (busy - server_cpu - client_cpu) / wall
    if not r.get("requests"):
        r["requests"] = round(r["rps"] * span)
    r["per_cpu_s"] = r["requests"] / server_cpu if server_cpu > 0 else float("nan")
    # The client may be what limits when it is near its cores' limit while
    # the server has CPU to spare. (wrk's CPU alone says little in the
    # handshake scenarios: it polls a connection whose handshake waits for
    # the server.)
    usable = 1 if server.name == "lighttpd" else len(layout["server"])
    r["client_limited"] = (r["client_cpu_pct"] > CLIENT_LIMIT * 100 * len(client)
                           and r["server_cpu_pct"] < 90 * usable)
    bpr = r.get("bytes_per_request")
    if kind.startswith("wrk") and bpr and expected_size and abs(bpr - expected_size) > max(
            0.05 * expected_size, 16):
        r["size_mismatch"] = round(bpr)
    dpr = r.get("data_per_request")
    if kind.startswith("h2load") and dpr and expected_size and abs(
            dpr - expected_size) > 0.05 * expected_size:
        r["size_mismatch"] = round(dpr)
    r["valid"] = not r["non2xx"] and not r.get("size_mismatch") and r["rps"] > 0
    return r, outs


def measured_round(server, scen, layout, args, expected_size, raw):
    for attempt in range(args.retries + 1):
        r, outs = timed_round(server, scen, layout, args.duration, expected_size, args.sample)
        r["attempt"] = attempt + 1
        r["disturbed"] = (r["other_on_server_cores_pct"] > DISTURBED_PCT
                          or r["other_on_client_cores_pct"] > 3 * DISTURBED_PCT)
        raw.append({"server": server.name, "scenario": scen[0], "cores": len(layout["server"]),
                    **r, "client_output": outs[0][-4000:]})
        if not r["disturbed"]:
            break
        log(f"    disturbed (other processes took {r['other_on_server_cores_pct']:.0f}% of a core "
            f"on the server's cores, {r['other_on_client_cores_pct']:.0f}% on the client's), "
            "running again")
    return r


# ---- measurements run once per core count --------------------------------------------


def parallel_downloads(server, path, count):
    """count clients download path at once (each reads and drops the bytes);
    returns (complete downloads, peak RSS KiB of the server meanwhile)."""
    done, peak = [], 0
    port = server.port("http")

    def one():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n"
                          "Connection: close\r\n\r\n".encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    head += chunk
                header, _, rest = head.partition(b"\r\n\r\n")
                m = re.search(rb"Content-Length: (\d+)", header, re.I)
                received = len(rest)
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    received += len(chunk)
                if m and received == int(m.group(1)):
                    done.append(received)
        except OSError:
            pass

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    proc = server.procs["http"]
    while any(t.is_alive() for t in threads):
        peak = max(peak, proc.rss())
        time.sleep(0.05)
    return len(done), peak


def static_p99_beside_renderings(server, layout, pages, duration):
    """wrk on the 1 KiB file while two clients keep asking for fresh renderings
    of large pages (each file's time is changed before each request, so no
    cache can answer). Returns (p99 ms, req/s, renderings completed)."""
    stop = threading.Event()
    rendered = []
    port = server.port("http")
    public = os.path.join(ROOT, "site", "Public")

    def render(page):
        while not stop.is_set():
            os.utime(os.path.join(public, page.lstrip("/")))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                    s.sendall(f"GET {page} HTTP/1.1\r\nHost: localhost\r\n"
                              "Connection: close\r\n\r\n".encode())
                    while s.recv(1 << 20):
                        pass
                rendered.append(page)
            except OSError:
                pass

    threads = [threading.Thread(target=render, args=(p,)) for p in pages]
    for t in threads:
        t.start()
    try:
        out = subprocess.run(["taskset", "-c", cpulist(layout["client"]), "wrk", "-t2", "-c16",
                              f"-d{duration}s", "--latency", f"http://127.0.0.1:{port}/1k.txt"],
                             capture_output=True, text=True).stdout
    finally:
        stop.set()
        for t in threads:
            t.join()
    r = parse_wrk(out)
    return r["p99_ms"], r["rps"], len(rendered)


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_literal(index, value):
    """A header field without indexing, its name from the static table."""
    v = value.encode()
    assert index < 15 and len(v) < 127
    return bytes([index, len(v)]) + v


def h2_get(sock, path, authority):
    """Opens an HTTP/2 connection on sock, asks for path on stream 1 and reads
    until the answer has ended; the status code seen."""
    sock.sendall(H2_PREFACE + h2_frame(4, 0, 0))
    block = b"\x82\x87" + hpack_literal(4, path) + hpack_literal(1, authority)  # GET https
    sock.sendall(h2_frame(1, 0x5, 1, block))  # HEADERS, END_STREAM | END_HEADERS
    buf, status = b"", None
    while True:
        while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        n = int.from_bytes(buf[:3], "big")
        kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
        payload, buf = buf[9:9 + n], buf[9 + n:]
        if kind == 4 and not flags & 1:
            sock.sendall(h2_frame(4, 1, 0))  # SETTINGS ACK
        elif kind == 1 and stream == 1:
            # :status 200 is index 8 of the static table (0x88).
            status = 200 if payload[:1] == b"\x88" else (status or 0)
            if flags & 1:
                return status
        elif kind == 0 and stream == 1 and flags & 1:
            return status
        elif kind == 7:
            raise ConnectionError("GOAWAY")


def idle_connections(server, count, h2):
    """Opens count TLS connections (HTTP/1.1, or HTTP/2 by ALPN), asks for the
    1 KiB file once on each and keeps them open, idle. Returns (connections
    held, RSS before KiB, RSS with them KiB)."""
    proc = server.procs["https"]
    port = server.port("https")
    ctx = client_tls_context(["h2"] if h2 else ["http/1.1"])
    before = proc.rss()
    held, lock = [], threading.Lock()
    failures = []

    def opener(n):
        for _ in range(n):
            try:
                s = connect(port, True, ctx, timeout=20)
                if h2:
                    if s.selected_alpn_protocol() != "h2":
                        raise ConnectionError(f"ALPN {s.selected_alpn_protocol()}")
                    if h2_get(s, "/1k.txt", f"127.0.0.1:{port}") != 200:
                        raise ConnectionError("no 200")
                else:
                    s.sendall(f"GET /1k.txt HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                    if read_answer(s)[0].status != 200:
                        raise ConnectionError("no 200")
                with lock:
                    held.append(s)
            except (OSError, ssl.SSLError, ValueError) as e:
                failures.append(str(e))
                return

    workers = 8
    ts = [threading.Thread(target=opener, args=(count // workers + (i < count % workers),))
          for i in range(workers)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    time.sleep(1)
    with_them = proc.rss()
    n = len(held)
    for s in held:
        try:
            s.close()
        except OSError:
            pass
    if failures:
        log(f"     {len(failures)} connections failed, first: {failures[0]}")
    return n, before, with_them


# ---- core layouts ------------------------------------------------------------------


def layout_for(k, cpus, notes):
    """The server's and the client's cores for k server cores, or None."""
    n = len(cpus)
    reserve = 1 if n >= 8 else 0  # leaves a core to this script and the rest of the machine
    want = max(4, 3 * k)
    avail = n - reserve - k
    if avail < 2 * k:
        if k > 1:
            notes.append(f"{k} server cores skipped: {n} cores would leave the client fewer "
                         f"than {2 * k}")
            return None
        if avail < 1:
            notes.append(f"only {n} core: the servers and the client share it, the figures "
                         "are not like with like")
            return {"server": cpus[:1], "client": cpus[:1], "wide": cpus[:1], "s_time": 2,
                    "shared": True}
        notes.append(f"too few cores to keep the client off the server's: {n} cores, the server "
                     f"on 1, the client on the {avail} other{'s' if avail > 1 else ''}; the client "
                     "may be what limits")
    server = cpus[reserve:reserve + k]
    client = cpus[reserve + k:reserve + k + min(want, avail)]
    # A TLS handshake costs the client more than the server (it checks the
    # signature), so the handshake scenarios get every core left.
    wide = cpus[reserve + k:]
    return {"server": server, "client": client, "wide": wide, "s_time": min(96, 4 * len(wide)),
            "shared": False}


# ---- main --------------------------------------------------------------------------


def fmt(x, digits=2):
    return "-" if x is None or x != x else f"{x:.{digits}f}"


def scenario_servers(scen, servers, qim_features):
    """The servers that take part in a scenario, and the ones left out with why."""
    name, group, kind, path, conns, who, headers, host, feature = scen
    need = set(FEATURES_NEEDING.get(kind, ())) | ({feature} if feature else set())
    take, skipped = [], {}
    for sname in who:
        if sname not in servers:
            continue
        if sname == "qim" and not need <= qim_features:
            missing = ",".join(sorted(need - qim_features))
            skipped[sname] = f"qim's {missing} not switched on (QIM_BENCH_QIM_FEATURES)"
            continue
        if PROTOCOL_OF[kind] not in servers[sname].procs:
            continue
        take.append(sname)
    return take, skipped


def run_block(k, layout, args, qim_features, results):
    """Every scenario on every server with k server cores."""
    names = [s for s in args.servers if s != "qim-before" or args.qim_before]
    servers = write_configs(ROOT, k, names, qim_features, args.qim_before)
    block = {"cores": k, "layout": layout, "servers": {}, "scenarios": {}, "skipped": {},
             "notes": [], "tls": {}, "special": {}}
    public = os.path.join(ROOT, "site", "Public")
    started = []
    try:
        for sname, server in list(servers.items()):
            info = {"note": server.note, "procs": {}}
            try:
                for proc in server.all_procs():
                    proc.start(layout["server"])
                    started.append(proc)
                    if proc.stderr_path and os.path.exists(proc.stderr_path):
                        # Keep what start-up wrote; the rounds' lines are only counted.
                        shutil.copyfile(proc.stderr_path, proc.stderr_path + ".start")
                        proc.take_stderr_size()
                    info["procs"][proc.name] = {"start_ms": proc.start_ms,
                                                "start_cpu_ms": proc.start_cpu_ms}
            except RuntimeError as e:
                log(f"   {sname}: {e}; left out")
                block["notes"].append(f"{sname} left out: {e}")
                del servers[sname]
                continue
            block["servers"][sname] = info
        time.sleep(0.5)
        for sname, server in servers.items():
            p = server.procs.get("http") or server.all_procs()[0]
            info = block["servers"][sname]
            info["rss_idle_kib"] = p.rss()
            info["threads"] = thread_count(p.pids())
            log(f"   {sname}: {server.note}, first answer after {fmt(p.start_ms, 1)} ms "
                f"({fmt(p.start_cpu_ms, 0)} ms of CPU), idle RSS {info['rss_idle_kib']} KiB, "
                f"{info['threads']} threads")
        # Checks: every answer a round will time, before any round.
        expected_pages = {}
        plan = []
        for scen in SCENARIOS:
            if scen[1] not in args.groups or (args.scenarios and scen[0] not in args.scenarios):
                continue
            take, skipped = scenario_servers(scen, servers, qim_features)
            ok = []
            for sname in take:
                if scen[2].startswith("h2load"):
                    failure, notes = check_h2(servers[sname], scen, public)
                    size = 1024 if not failure else 0
                else:
                    failure, notes, size = check_h1(servers[sname], scen, public, expected_pages,
                                                    block["tls"])
                if failure:
                    skipped[sname] = f"CHECK FAILED: {failure}"
                    continue
                if notes:
                    block["notes"].append(f"{scen[0]} {sname}: {'; '.join(notes)}")
                ok.append((sname, size))
            for sname, why in skipped.items():
                log(f"   {scen[0]} {sname}: skipped: {why}")
            block["skipped"][scen[0]] = skipped
            if ok:
                plan.append((scen, ok))
        for sname, t in block["tls"].items():
            log(f"   TLS {sname}: {t}")
        # Rounds, interleaved: round i of every scenario on every server, the
        # servers' order turned by one each round.
        rounds = {(scen[0], sname): [] for scen, ok in plan for sname, _ in ok}
        for i in range(args.rounds):
            for scen, ok in plan:
                turn = i % len(ok)
                for sname, size in ok[turn:] + ok[:turn]:
                    r = measured_round(servers[sname], scen, layout, args, size, results["raw"])
                    rounds[(scen[0], sname)].append(r)
                    log(f"   [{k} core{'s' if k > 1 else ''}] {scen[0]} {sname} round {i + 1}: "
                        f"{r['rps']:.0f} req/s, p99 {fmt(r['p99_ms'])} ms, "
                        f"server CPU {r['server_cpu_pct']:.0f}%, client {r['client_cpu_pct']:.0f}%, "
                        f"others on server/client/all cores {r['other_on_server_cores_pct']:.0f}/"
                        f"{r['other_on_client_cores_pct']:.0f}/{r['other_cpu_pct']:.0f}%, "
                        f"RSS {r['rss_peak_kib']} KiB"
                        + (f", non-2xx/failed {r['non2xx']}" if r["non2xx"] else "")
                        + (f", socket errors {r['socket_errors']}" if r["socket_errors"] else "")
                        + (f", {r['size_mismatch']} B/answer (checked {size})"
                           if r.get("size_mismatch") else "")
                        + (f", stderr {r['stderr_bytes'] / max(1, r['rps'] * r['wall_s']):.0f} B/req"
                           if r["stderr_bytes"] else "")
                        + (" CLIENT-LIMITED?" if r["client_limited"] else "")
                        + (" (still disturbed)" if r["disturbed"] else ""))
        for (tname, sname), rs in rounds.items():
            block["scenarios"].setdefault(tname, {})[sname] = summarize(rs)
        for sname, server in servers.items():
            p = server.procs.get("http") or server.all_procs()[0]
            block["servers"][sname]["rss_after_kib"] = p.rss()
        # Once per block: memory and the render stall.
        if "extra" in args.groups:
            for sname, server in servers.items():
                if "http" in server.procs and http_get_status(server.port("http"), "/100m.bin") == 200:
                    complete, peak = parallel_downloads(server, "/100m.bin", 32)
                    block["special"].setdefault(sname, {})["downloads_100MiB_x32"] = {
                        "complete": complete, "rss_peak_kib": peak}
                    log(f"   {sname}: 32 parallel downloads of 100 MiB: {complete} complete, "
                        f"peak RSS {peak} KiB")
            if "qim" in servers and http_get_status(servers["qim"].port("http"), "/big-a.md") == 200:
                p99, rps, n = static_p99_beside_renderings(servers["qim"], layout,
                                                           ["/big-a.md", "/big-b.md"], args.duration)
                block["special"].setdefault("qim", {})["static_beside_renderings"] = {
                    "p99_ms": p99, "rps": rps, "renderings": n}
                log(f"   qim: 1 KiB at c16 beside two fresh 8 MiB renderings: p99 {fmt(p99)} ms, "
                    f"{rps:.0f} req/s, {n} renderings")
        if "idle" in args.groups:
            for what, count, h2 in (("idle_tls", args.idle_tls, False), ("idle_h2", args.idle_h2, True)):
                feature = {"tls", "h2"} if h2 else {"tls"}
                for sname in PEERS_TLS:
                    if sname not in servers or "https" not in servers[sname].procs:
                        continue
                    if sname == "qim" and not feature <= qim_features:
                        continue
                    # A fresh process: memory freed by earlier connections
                    # would be taken again without showing.
                    proc = servers[sname].procs["https"]
                    proc.stop()
                    proc.start(layout["server"])
                    time.sleep(0.3)
                    n, before, after = idle_connections(servers[sname], count, h2)
                    if not n:
                        log(f"   {sname}: no idle {'HTTP/2' if h2 else 'TLS'} connection could be "
                            "opened; left out")
                        continue
                    block["special"].setdefault(sname, {})[what] = {
                        "asked": count, "held": n, "rss_before_kib": before, "rss_with_kib": after}
                    log(f"   {sname}: {n} idle {'HTTP/2' if h2 else 'TLS'} connections: RSS {before} "
                        f"-> {after} KiB ({(after - before) / 1024:.1f} MiB)")
    finally:
        for proc in started:
            proc.stop()
        time.sleep(0.3)
    return block


def summarize(rs):
    valid = [r for r in rs if r["valid"]] or rs
    med = lambda key: statistics.median(r[key] for r in valid)
    cpu = [r["per_cpu_s"] for r in valid if r["per_cpu_s"] == r["per_cpu_s"]]
    return {"rounds": rs, "rps": med("rps"), "rps_min": min(r["rps"] for r in valid),
            "rps_max": max(r["rps"] for r in valid), "p50_ms": med("p50_ms"),
            "p99_ms": med("p99_ms"), "server_cpu_pct": med("server_cpu_pct"),
            "client_cpu_pct": med("client_cpu_pct"),
            "per_cpu_s": statistics.median(cpu) if cpu else float("nan"),
            "rss_peak_kib": max(r["rss_peak_kib"] for r in rs),
            "invalid": sum(not r["valid"] for r in rs),
            "client_limited": sum(r["client_limited"] for r in rs),
            "disturbed": sum(r["disturbed"] for r in rs)}


# ---- system calls ------------------------------------------------------------------


def syscalls_block(k, layout, args, qim_features, results):
    names = [s for s in args.servers if s != "qim-before" or args.qim_before]
    servers = write_configs(ROOT, k, names, set(), args.qim_before)
    block = {"cores": k, "layout": layout, "servers": {}}
    duration = max(3, args.duration)
    for sname, server in servers.items():
        proc = server.procs["http"]
        try:
            proc.start(layout["server"])
        except RuntimeError as e:
            log(f"   {sname}: {e}; left out")
            continue
        try:
            time.sleep(0.3)
            port = server.port("http")
            # Warm: the first answers open files and fill caches.
            subprocess.run(["taskset", "-c", cpulist(layout["client"]), "wrk", "-t2", "-c32", "-d1s",
                            f"http://127.0.0.1:{port}/1k.txt"], capture_output=True)
            pids = proc.pids()
            nthreads = thread_count(pids)
            out_path = os.path.join(ROOT, "logs", f"strace-{sname}.txt")
            argv = ["strace", "-c", "-f", "-o", out_path]
            for p in pids:
                argv += ["-p", str(p)]
            st = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            # strace says "Process N attached" or "Process N attached with M
            # threads" for each process; the load starts once all are.
            count, all_in = [0], threading.Event()

            def watch():
                for line in st.stderr:
                    m = re.search(r"attached(?: with (\d+) threads)?", line)
                    if m:
                        count[0] += int(m.group(1) or 1)
                        if count[0] >= nthreads:
                            all_in.set()
                all_in.set()

            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            all_in.wait(10)
            attached = count[0]
            # Clients: at most two wrk threads for 32 connections; strace,
            # not the client, is the limit here.
            wrk = subprocess.run(["taskset", "-c", cpulist(layout["client"]), "wrk",
                                  f"-t{min(4, len(layout['client']))}", "-c32", f"-d{duration}s",
                                  f"http://127.0.0.1:{port}/1k.txt"], capture_output=True, text=True)
            st.send_signal(signal.SIGINT)
            st.wait(30)
            w = parse_wrk(wrk.stdout)
            calls, per = parse_strace(out_path)
            n = w.get("requests", 0)
            block["servers"][sname] = {"requests": n, "rps_under_strace": w["rps"],
                                       "threads_attached": attached, "threads": nthreads,
                                       "calls": calls, "per_call": per,
                                       "calls_per_request": calls / n if n else float("nan"),
                                       "non2xx": w["non2xx"]}
            top = sorted(per.items(), key=lambda kv: -kv[1])[:8]
            log(f"   {sname}: {calls} calls for {n} requests = {calls / max(1, n):.2f} per request "
                f"({attached}/{nthreads} threads attached); "
                + ", ".join(f"{c} {v / max(1, n):.2f}" for c, v in top))
        finally:
            proc.stop()
            time.sleep(0.3)
    return block


def parse_strace(path):
    per, total = {}, 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and re.match(r"[\d.]+$", parts[0]) and parts[-1] != "total":
                # % time, seconds, usecs/call, calls, [errors,] name
                per[parts[-1]] = int(parts[3])
            elif parts and parts[-1] == "total":
                total = int(parts[3])
    return total or sum(per.values()), per


# ---- the report --------------------------------------------------------------------


def kfmt(x):
    if x is None or x != x:
        return "-"
    return f"{x / 1000:.1f}k" if x >= 10000 else f"{x:.0f}"


def ratio_cell(a, b, key="rps"):
    """qim over a reference, round by round: median [min-max]."""
    if not a or not b:
        return "-"
    ra, rb = a["rounds"], b["rounds"]
    per = sorted(x[key] / y[key] for x, y in zip(ra, rb)
                 if y[key] and x[key] == x[key] and y[key] == y[key])
    if not per:
        return "-"
    med = statistics.median(per)
    return f"{med:.2f} [{per[0]:.2f}-{per[-1]:.2f}]" if len(per) > 1 else f"{med:.2f}"


def report_block(block, args, out):
    S = block["scenarios"]
    lay = block["layout"]
    k = block["cores"]
    names = [s for s in ALL_SERVERS if s in block["servers"]]
    p = lambda *a: print(*a, file=out)
    p()
    p(f"== {k} server core{'s' if k > 1 else ''} (cpus {cpulist(lay['server'])}), client on cpus "
      f"{cpulist(lay['client'])} (wrk -t{len(lay['client'])}); for handshakes and HTTP/2 on "
      f"cpus {cpulist(lay['wide'])} ({len(lay['wide'])} wrk -t1, {lay['s_time']} s_time, "
      f"h2load -t{len(lay['wide'])}); "
      f"{args.rounds} round{'s' if args.rounds > 1 else ''} of {args.duration} s, interleaved")
    p("   " + "; ".join(f"{s}: {block['servers'][s]['note']}" for s in names))
    w = 15

    def table(title, cell, ratios):
        p(f"\n{title}")
        head = f"{'scenario':<22}" + "".join(f"{s:>{w}}" for s in names)
        if ratios:
            head += f"{'qim/h2o':>{w + 3}}{'qim/nginx':>{w + 3}}"
        p(head)
        for tname, row in S.items():
            line = f"{LABEL.get(tname, tname):<22}"
            for s in names:
                line += f"{cell(row.get(s)) if row.get(s) else '-':>{w}}"
            if ratios:
                for ref in ("h2o", "nginx"):
                    line += f"{ratios(row.get('qim'), row.get(ref)):>{w + 3}}"
            p(line)

    def rps_cell(t):
        spread = (t["rps_max"] - t["rps_min"]) / t["rps"] * 50 if t["rps"] else 0
        flag = ("!" if t["invalid"] else "") + ("c" if t["client_limited"] else "") + (
            "d" if t["disturbed"] else "")
        if len(t["rounds"]) < 2:
            return f"{kfmt(t['rps'])}{' ' + flag if flag else ''}"
        return f"{kfmt(t['rps'])} ±{spread:.0f}%{flag}"

    table("Requests/s (handshakes/s for TLS full and resumed): median ±half the range of rounds",
          rps_cell, lambda a, b: ratio_cell(a, b, "rps"))
    table("p99 latency, ms (median of rounds; lower is better)",
          lambda t: fmt(t["p99_ms"]), lambda a, b: ratio_cell(a, b, "p99_ms"))

    def per_cpu_ratio(a, b):
        if not a or not b or not (b["per_cpu_s"] == b["per_cpu_s"]) or not b["per_cpu_s"]:
            return "-"
        return f"{a['per_cpu_s'] / b['per_cpu_s']:.2f}"

    table("Requests per CPU-second of the server (its own CPU time, all processes and threads)",
          lambda t: kfmt(t["per_cpu_s"]), per_cpu_ratio)
    table("Server CPU, % of one core (median)", lambda t: f"{t['server_cpu_pct']:.0f}", None)
    p("   ! a round failed a check (non-2xx, failed requests, or bytes per answer unlike the "
      "checked answer); c the client used over 85% of its cores while the server had CPU to "
      "spare; d disturbed by other processes (and run again)")
    if "lighttpd" in names:
        p("   lighttpd runs one process whatever the core count")
    q = S.get("1KiB", {}).get("qim")
    for page in ("page-10KiB", "page-10KiB-uncached"):
        tp = S.get(page, {}).get("qim")
        if q and tp:
            p(f"   qim {LABEL[page]} / qim 1 KiB file: {ratio_cell(tp, q)}")
    for enc, plain in (("page-10KiB-br", "page-10KiB"), ("css-8KiB-gzip", "css-8KiB"),
                       ("css-8KiB-br", "css-8KiB")):
        for s in names:
            a, b = S.get(enc, {}).get(s), S.get(plain, {}).get(s)
            if a and b:
                p(f"   {s} {LABEL[enc]} / {LABEL[plain]}: {ratio_cell(a, b)}")
    for tname, skipped in block["skipped"].items():
        for s, why in skipped.items():
            p(f"   {LABEL.get(tname, tname)}: {s} skipped ({why})")
    for s, t in block["tls"].items():
        p(f"   TLS {s}: {t}")
    for note in block["notes"]:
        p(f"   {note}")

    p(f"\n{'server':<12}{'first answer ms':>16}{'(CPU ms)':>9}{'threads':>8}{'RSS idle KiB':>14}"
      f"{'RSS load KiB':>14}{'after KiB':>11}")
    for s in names:
        info = block["servers"][s]
        load = max((S[t][s]["rss_peak_kib"] for t in S if s in S[t]
                    and any(sc[0] == t and sc[1] == "plain" for sc in SCENARIOS)), default="-")
        first = next(iter(info["procs"].values()))
        p(f"{s:<12}{fmt(first['start_ms'], 1):>16}{fmt(first['start_cpu_ms'], 0):>9}"
          f"{info.get('threads', 0):>8}{info.get('rss_idle_kib', 0):>14}{load:>14}"
          f"{info.get('rss_after_kib', 0):>11}")
    p("   RSS load: the peak over the plain scenarios (sampled every "
      f"{args.sample} s); after: idle once the rounds are over")
    sp = block["special"]
    for s in names:
        x = sp.get(s, {})
        if "downloads_100MiB_x32" in x:
            d = x["downloads_100MiB_x32"]
            p(f"   {s}: 32 parallel downloads of 100 MiB: {d['complete']} complete, peak RSS "
              f"{d['rss_peak_kib']} KiB")
        for what, label, per in (("idle_tls", "TLS", 10000), ("idle_h2", "HTTP/2", 1000)):
            if what in x:
                d = x[what]
                added = (d["rss_with_kib"] - d["rss_before_kib"]) / 1024
                p(f"   {s}: {d['held']}/{d['asked']} idle {label} connections add {added:.1f} MiB"
                  + (f" ({added * per / d['held']:.1f} MiB per {per:,})" if d["held"] != per else ""))
        if "static_beside_renderings" in x:
            b = x["static_beside_renderings"]
            p(f"   {s}: 1 KiB p99 {fmt(b['p99_ms'])} ms beside two fresh 8 MiB renderings "
              f"({b['renderings']} done, {b['rps']:.0f} req/s)")


def round_ratio(a, b, key="rps"):
    """Median over rounds of a's figure over b's (rounds are interleaved)."""
    if not a or not b:
        return None
    per = [x[key] / y[key] for x, y in zip(a["rounds"], b["rounds"])
           if y[key] and x[key] == x[key] and y[key] == y[key]]
    return statistics.median(per) if per else None


def report_targets(block, out):
    """qim's figures against the targets of its open work: a line each, with
    the figure; '-' where a figure is missing (qim lacks the feature, or the
    scenario was not run)."""
    S, sp = block["scenarios"], block["special"]
    q = lambda t: S.get(t, {}).get("qim")
    ref = lambda t, s: S.get(t, {}).get(s)
    lines = []

    def at_least(label, value, bound):
        if value is None:
            lines.append(f"   -     {label}: not measured")
        else:
            lines.append(f"   {'PASS' if value >= bound else 'FAIL'}  {label}: {value:.2f} "
                         f"(at least {bound})")

    def at_most(label, value, bound, unit=""):
        if value is None:
            lines.append(f"   -     {label}: not measured")
        else:
            lines.append(f"   {'PASS' if value <= bound else 'FAIL'}  {label}: {value:.2f}{unit} "
                         f"(at most {bound}{unit})")

    for t in ("1KiB", "1KiB-c256", "8KiB"):
        at_least(f"{LABEL[t]} qim/h2o", round_ratio(q(t), ref(t, "h2o")), 1.0)
    at_least(f"{LABEL['100KiB']} qim/nginx", round_ratio(q("100KiB"), ref("100KiB", "nginx")), 1.0)
    a, b = q("1KiB"), ref("1KiB", "h2o")
    at_least("1 KiB requests per CPU-second qim/h2o",
             a["per_cpu_s"] / b["per_cpu_s"] if a and b and b["per_cpu_s"] else None, 1.0)
    worst = None
    for t, row in S.items():
        if "qim" in row and "h2o" in row and t != "tls-full":
            r = round_ratio(row["qim"], row["h2o"], "p99_ms")
            if r is not None and (worst is None or r > worst[1]):
                worst = (t, r)
    at_most(f"p99 qim/h2o, worst scenario{' (' + LABEL.get(worst[0], worst[0]) + ')' if worst else ''}",
            worst[1] if worst else None, 1.0)
    at_least("cached 10 KiB page / 1 KiB file (qim)", round_ratio(q("page-10KiB"), q("1KiB")), 0.9)
    load = [S[t]["qim"]["rss_peak_kib"] for t in S if "qim" in S[t]
            and any(sc[0] == t and sc[1] == "plain" for sc in SCENARIOS)]
    at_most("qim RSS under load", max(load) / 1024 if load else None, 16, " MiB")
    idle = block["servers"].get("qim", {}).get("rss_idle_kib")
    at_most("qim RSS idle", idle / 1024 if idle else None, 8, " MiB")
    # HTTPS
    for s in ("h2o", "nginx"):
        at_least(f"{LABEL['tls-1KiB']} qim/{s}", round_ratio(q("tls-1KiB"), ref("tls-1KiB", s)), 1.0)
    for t in ("tls-full", "tls-resumed"):
        at_least(f"{LABEL[t]} qim/nginx", round_ratio(q(t), ref(t, "nginx")), 1.0)
    d = sp.get("qim", {}).get("idle_tls")
    at_most("10,000 idle TLS connections add",
            (d["rss_with_kib"] - d["rss_before_kib"]) / 1024 * 10000 / d["held"] if d else None,
            64, " MiB")
    # Compression
    at_least("page 10 KiB br / plain page (qim)", round_ratio(q("page-10KiB-br"), q("page-10KiB")),
             0.9)
    for t in ("css-8KiB-gzip", "css-8KiB-br"):
        at_least(f"{LABEL[t]} / CSS plain (qim)", round_ratio(q(t), q("css-8KiB")), 0.9)
        for s in ("nginx", "h2o"):
            at_least(f"{LABEL[t]} qim/{s}", round_ratio(q(t), ref(t, s)), 1.0)
    # HTTP/2
    for t in ("h2-tls-1KiB", "h2c-1KiB"):
        for s in ("h2o", "nginx"):
            at_least(f"{LABEL[t]} qim/{s}", round_ratio(q(t), ref(t, s)), 1.0)
    d = sp.get("qim", {}).get("idle_h2")
    at_most("1,000 idle HTTP/2 connections add",
            (d["rss_with_kib"] - d["rss_before_kib"]) / 1024 * 1000 / d["held"] if d else None,
            32, " MiB")
    print(f"\nTargets, {block['cores']} server core{'s' if block['cores'] > 1 else ''} (medians "
          "of per-round ratios; system calls per request: bench/run.sh syscalls)", file=out)
    for line in lines:
        print(line, file=out)


def report_syscalls(block, out):
    p = lambda *a: print(*a, file=out)
    lay = block["layout"]
    p(f"\n== System calls per 1 KiB keep-alive request, 32 connections, {block['cores']} server "
      f"core(s) (cpus {cpulist(lay['server'])}); strace -c -f over every thread")
    p(f"{'server':<12}{'requests':>10}{'calls/req':>11}  most frequent (per request)")
    for s, x in block["servers"].items():
        top = sorted(x["per_call"].items(), key=lambda kv: -kv[1])[:8]
        n = max(1, x["requests"])
        p(f"{s:<12}{x['requests']:>10}{fmt(x['calls_per_request']):>11}  "
          + ", ".join(f"{c} {v / n:.2f}" for c, v in top)
          + (f"  [only {x['threads_attached']}/{x['threads']} threads attached]"
             if x["threads_attached"] < x["threads"] else ""))
    q = block["servers"].get("qim")
    if q:
        c = q["calls_per_request"]
        print(f"   {'PASS' if c <= 4.5 else 'FAIL'}  qim system calls per 1 KiB keep-alive request: "
              f"{c:.2f} (at most 4.5)", file=out)


ROOT = ""


def main():
    global DISTURBED_PCT, ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True, help="bench folder holding site/ and conf/")
    ap.add_argument("--qim", required=True)
    ap.add_argument("--qim-before", default="",
                    help="an earlier build of qim (its own site folder, port 38184) run beside")
    ap.add_argument("--out", required=True)
    ap.add_argument("--mode", default="load", choices=("load", "syscalls"))
    ap.add_argument("--cores", default="1,2", help="server core counts, e.g. 1,2")
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--retries", type=int, default=1)
    ap.add_argument("--sample", type=float, default=0.2, help="seconds between memory samples")
    ap.add_argument("--disturbed", type=float, default=DISTURBED_PCT,
                    help="other processes' CPU on the server's cores (%% of a core) that marks "
                         "a round disturbed")
    ap.add_argument("--servers", default=",".join(ALL_SERVERS))
    ap.add_argument("--groups", default="plain,page,compress,tls,h2,extra,idle")
    ap.add_argument("--scenarios", default="", help="comma-separated scenario names to run")
    ap.add_argument("--qim-features", default="",
                    help="qim features to measure: tls, h2, compression (comma-separated, or all)")
    ap.add_argument("--port-base", type=int, default=28181,
                    help="first of the ports the servers listen on (base to base + 21)")
    ap.add_argument("--idle-tls", type=int, default=0,
                    help="idle TLS connections (default 10000; 1000 when rounds are under 5 s)")
    ap.add_argument("--idle-h2", type=int, default=0,
                    help="idle HTTP/2 connections (default 1000; 200 when rounds are under 5 s)")
    args = ap.parse_args()
    # Stopped from outside: the servers started are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    DISTURBED_PCT = args.disturbed
    ROOT = args.root
    set_ports(args.port_base)
    short = args.duration < 5
    args.idle_tls = args.idle_tls or (1000 if short else 10000)
    args.idle_h2 = args.idle_h2 or (200 if short else 1000)
    args.servers = [s for s in args.servers.split(",") if s in ALL_SERVERS]
    args.groups = [g for g in args.groups.split(",") if g]
    args.scenarios = [s for s in args.scenarios.split(",") if s]
    feats = {f.strip() for f in args.qim_features.split(",") if f.strip()}
    qim_features = {"tls", "h2", "compression"} if "all" in feats else feats
    for bad in set(args.groups) - set(ALL_GROUPS):
        sys.exit(f"unknown group {bad}; groups: {', '.join(ALL_GROUPS)}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # The site's files are owned by this user; h2o started as root keeps root.
    cpus = sorted(os.sched_getaffinity(0))
    notes = []
    results = {"machine": {"cores": len(cpus), "cpus": cpus, "loadavg": os.getloadavg()},
               "mode": args.mode, "qim_features": sorted(qim_features), "blocks": [], "raw": [],
               "notes": notes}
    log(f"== {len(cpus)} cores; load average {', '.join(f'{x:.1f}' for x in os.getloadavg())}; "
        f"qim features measured: {', '.join(sorted(qim_features)) or 'none'}")
    for k in [int(x) for x in args.cores.split(",") if x]:
        layout = layout_for(k, cpus, notes)
        if not layout:
            log(f"== {k} server cores: skipped ({notes[-1] if notes else 'too few cores'})")
            continue
        log(f"== {k} server core(s): server on cpus {cpulist(layout['server'])}, client on "
            f"{cpulist(layout['client'])}")
        if args.mode == "syscalls":
            results["blocks"].append(syscalls_block(k, layout, args, qim_features, results))
        else:
            results["blocks"].append(run_block(k, layout, args, qim_features, results))
    results["machine"]["loadavg_end"] = os.getloadavg()
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)
    out = sys.stdout
    for note in notes:
        print(f"NOTE: {note}", file=out)
    if args.mode == "syscalls":
        for block in results["blocks"]:
            report_syscalls(block, out)
    else:
        if not qim_features >= {"tls", "h2", "compression"}:
            print(f"qim features measured: {', '.join(sorted(qim_features)) or 'none'} "
                  "(QIM_BENCH_QIM_FEATURES=tls,h2,compression or all adds the rest)", file=out)
        for block in results["blocks"]:
            report_block(block, args, out)
            report_targets(block, out)
    print(f"\nload average at start {', '.join(f'{x:.1f}' for x in results['machine']['loadavg'])}, "
          f"at end {', '.join(f'{x:.1f}' for x in results['machine']['loadavg_end'])} "
          f"({len(cpus)} cores)", file=out)


if __name__ == "__main__":
    main()
