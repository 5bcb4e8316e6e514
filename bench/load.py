#!/usr/bin/env python3
"""Load benchmark of qim beside nginx and lighttpd, run by bench/run.sh.

Starts each server on its own loopback port over the same files, measures the
time from start to the first answered request and the idle memory, then runs
wrk (2 threads, 64 connections, 10 s, --latency, three rounds) on each target,
and 256 connections on the 1 KiB file. The rounds of one server's targets are
interleaved (round 1 of each, then round 2, ...). The 10 KiB Pergal page is
loaded twice: from the page cache, and from an application with the cache off.
Then, for every server, 32 clients download a 100 MiB file at once (peak
memory), and for qim, wrk's p99 on the 1 KiB file while two clients keep asking
for fresh renderings of 8 MiB pages. For every round it records requests/s,
p50 and p99 latency, the CPU the server used, the server's peak memory and
whether another process disturbed the round (a disturbed round is run again,
up to --retries times). Prints a table, the qim/nginx and qim/lighttpd ratios,
and writes everything as JSON.

Usage: load.py --root DIR --qim BIN --out FILE.json [--duration 10] [--rounds 3]
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# name, path, who serves it, host name sent (None: the address)
TARGETS = [
    ("1KiB", "/1k.txt", ("qim", "qim-before", "nginx", "lighttpd"), None),
    ("8KiB-html", "/page8k.html", ("qim", "qim-before", "nginx", "lighttpd"), None),
    ("100KiB", "/100k.bin", ("qim", "qim-before", "nginx", "lighttpd"), None),
    ("5MiB", "/5m.bin", ("qim", "qim-before", "nginx", "lighttpd"), None),
    ("pergal-10KiB", "/page.md", ("qim", "qim-before"), None),
    # The same page from an application with the page cache off: every
    # request renders it.
    ("pergal-10KiB-uncached", "/page.md", ("qim", "qim-before"), "uncached.bench"),
]


def log(*items):
    print(*items, file=sys.stderr, flush=True)


# ---- /proc -------------------------------------------------------------------------


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def family(pid):
    """The process and its children (nginx: master and workers)."""
    return [pid] + children(pid)


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / CLK_TCK


def cpu_exact_ms(pids):
    """CPU time of every thread of the processes so far, in ms (scheduler's ns)."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total / 1e6


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE // 1024
        except OSError:
            pass
    return total


def machine_busy_seconds():
    """CPU time used by everything on the machine (all cores), in seconds."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / CLK_TCK


# ---- servers -----------------------------------------------------------------------


def http_get(port, path, timeout=1.0, host=None):
    """One GET over a fresh connection; returns the status code or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host or 'localhost'}\r\n"
                      f"Connection: close\r\n\r\n".encode())
            data = s.recv(64)
            m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
            return int(m.group(1)) if m else None
    except OSError:
        return None


class Server:
    def __init__(self, name, argv, port, cwd=None, stderr=None, env=None):
        self.name, self.argv, self.port, self.cwd = name, argv, port, cwd
        self.stderr_path, self.env = stderr, env
        self.proc = None
        self.start_ms = None
        self.start_cpu_ms = None

    def start(self):
        if http_get(self.port, "/1k.txt", timeout=0.2) is not None:
            raise RuntimeError(f"port {self.port} already answers: another server is running there")
        err = open(self.stderr_path, "ab") if self.stderr_path else subprocess.DEVNULL
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(self.argv, cwd=self.cwd, stdout=subprocess.DEVNULL,
                                     stderr=err, env=self.env, start_new_session=True)
        deadline = t0 + 10
        while time.perf_counter() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} ended at start with status {self.proc.returncode}")
            if http_get(self.port, "/1k.txt", timeout=0.2) == 200:
                self.start_ms = (time.perf_counter() - t0) * 1000
                # The CPU the server spent to get there: on a busy machine the
                # wall time also holds the time spent waiting for a core.
                self.start_cpu_ms = cpu_exact_ms(self.pids())
                return
            time.sleep(0.0005)
        raise RuntimeError(f"{self.name} gave no answer within 10 s")

    def take_stderr_size(self):
        """Bytes written to the standard error file since the last call; the
        file is emptied (it is open for appending) so long runs stay small."""
        if not self.stderr_path:
            return 0
        size = os.path.getsize(self.stderr_path)
        os.truncate(self.stderr_path, 0)
        return size

    def pids(self):
        return family(self.proc.pid)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # Only the process this script started (and its own workers).
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


# ---- wrk ---------------------------------------------------------------------------

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def parse_wrk(out):
    result = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    result["rps"] = float(m.group(1)) if m else 0.0
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        result[f"p{pct}_ms"] = to_ms(m.group(1)) if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    result["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", out)
    result["socket_errors"] = m.group(1).strip() if m else ""
    m = re.search(r"Transfer/sec:\s+(\S+)", out)
    result["transfer"] = m.group(1) if m else ""
    return result


def wrk_round(server, path, connections, duration, host=None):
    url = f"http://127.0.0.1:{server.port}{path}"
    argv = ["wrk", "-t2", f"-c{connections}", f"-d{duration}s", "--latency", url]
    if host:
        argv[1:1] = ["-H", f"Host: {host}"]
    pids = server.pids()
    cpu0, busy0 = cpu_seconds(pids), machine_busy_seconds()
    wall0 = time.perf_counter()
    wrk = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    peak = 0
    while wrk.poll() is None:
        peak = max(peak, rss_kib(server.pids()))
        time.sleep(0.25)
    out = wrk.stdout.read()
    wall = time.perf_counter() - wall0
    server_cpu = cpu_seconds(server.pids()) - cpu0
    stderr_bytes = server.take_stderr_size()
    busy = machine_busy_seconds() - busy0
    r = parse_wrk(out)
    r.update(server_cpu_pct=100 * server_cpu / wall, machine_cpu_pct=100 * busy / wall,
             rss_peak_kib=peak, wall_s=wall, stderr_bytes=stderr_bytes)
    return r, out


def children_cpu():
    ru = os.times()
    return ru.children_user + ru.children_system


def measured_round(server, path, connections, duration, retries, raw, host=None):
    """One round; rerun while another process took CPU during it."""
    for attempt in range(retries + 1):
        wrk0 = children_cpu()
        r, out = wrk_round(server, path, connections, duration, host)
        wrk_cpu = children_cpu() - wrk0
        r["wrk_cpu_pct"] = 100 * wrk_cpu / r["wall_s"]
        # CPU of everything else on the machine during the round, in % of a core.
        other = r["machine_cpu_pct"] - r["server_cpu_pct"] - r["wrk_cpu_pct"]
        r["other_cpu_pct"] = other
        r["attempt"] = attempt + 1
        r["disturbed"] = other > DISTURBED_PCT
        raw.append({"server": server.name, "path": path, "connections": connections, **r,
                    "wrk_output": out})
        if not r["disturbed"]:
            break
        log(f"    disturbed ({other:.0f}% of a core used by other processes), running again")
    return r


DISTURBED_PCT = 15.0


def parallel_downloads(server, path, count):
    """count clients download path at once (each reads and drops the bytes);
    returns (complete downloads, peak RSS KiB of the server meanwhile)."""
    import threading
    done, peak = [], 0
    expected = [None]

    def one():
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=60) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
                received, head = 0, b""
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
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_kib(server.pids()))
        time.sleep(0.05)
    return len(done), peak


def static_p99_beside_renderings(server, static_path, pages, connections, duration):
    """wrk on static_path while two clients keep asking for fresh renderings
    of large pages (each file's time is changed before each request, so no
    cache can answer). Returns (wrk result, renderings completed)."""
    import threading
    stop = threading.Event()
    rendered = []

    def render(page):
        while not stop.is_set():
            full = os.path.join(server.site_public, page.lstrip("/"))
            os.utime(full)
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=120) as s:
                    s.sendall(f"GET {page} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
                    while s.recv(1 << 20):
                        pass
                rendered.append(page)
            except OSError:
                pass

    threads = [threading.Thread(target=render, args=(p,)) for p in pages]
    for t in threads:
        t.start()
    try:
        r, _ = wrk_round(server, static_path, connections, duration)
    finally:
        stop.set()
        for t in threads:
            t.join()
    return r, len(rendered)


def fmt(x, digits=2):
    return "-" if x is None or x != x else f"{x:.{digits}f}"


def main():
    global DISTURBED_PCT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True, help="bench folder holding site/ and conf/")
    ap.add_argument("--qim", required=True)
    ap.add_argument("--qim-before", default="",
                    help="an earlier build of qim (its own site folder, port 38184) run beside")
    ap.add_argument("--out", required=True)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--retries", type=int, default=1)
    ap.add_argument("--disturbed", type=float, default=DISTURBED_PCT,
                    help="other processes' CPU (%% of a core) that marks a round disturbed")
    ap.add_argument("--only", default="", help="comma-separated servers to run")
    ap.add_argument("--targets", default="",
                    help="comma-separated target names to run (also 100MiB-x32, render-stall)")
    args = ap.parse_args()
    DISTURBED_PCT = args.disturbed
    root = args.root

    servers = {
        "qim": Server("qim", [args.qim], 38181, cwd=root,
                      stderr=os.path.join(root, "logs", "qim.stderr")),

        "nginx": Server("nginx", ["nginx", "-p", os.path.join(root, "nginx"), "-c",
                                  os.path.join(root, "conf", "nginx.conf")], 38182),
        "lighttpd": Server("lighttpd", ["lighttpd", "-D", "-f",
                                        os.path.join(root, "conf", "lighttpd.conf")], 38183),
    }
    if args.qim_before:
        servers["qim-before"] = Server("qim-before", [args.qim_before], 38184, cwd=root,
                                       stderr=os.path.join(root, "logs", "qim-before.stderr"))
    for server in servers.values():
        server.site_public = os.path.join(root, "site", "Public")
    only = [s for s in args.only.split(",") if s] or list(servers)
    only = [s for s in only if s in servers]
    targets = [t for t in TARGETS if not args.targets or t[0] in args.targets.split(",")]
    plan = [(name, path, 64) for name, path, _, _ in targets]
    if not args.targets or "1KiB-256" in args.targets.split(","):
        plan.append(("1KiB-256", "/1k.txt", 256))
    target_of = {t[0]: t for t in TARGETS}
    target_of["1KiB-256"] = target_of["1KiB"]

    results = {"machine": {"cores": os.cpu_count()}, "servers": {}, "raw": []}
    for sname in only:
        server = servers[sname]
        log(f"== {sname}")
        try:
            server.start()
            time.sleep(0.5)
            if server.stderr_path:
                # Keep what start-up wrote; the rounds' lines are only counted.
                shutil.copyfile(server.stderr_path, server.stderr_path + ".start")
                server.take_stderr_size()
            srv = {"start_to_first_answer_ms": server.start_ms,
                   "start_cpu_ms": server.start_cpu_ms,
                   "rss_idle_kib": rss_kib(server.pids()), "targets": {}}
            log(f"   first answer after {server.start_ms:.1f} ms ({server.start_cpu_ms:.0f} ms of CPU), "
                f"idle RSS {srv['rss_idle_kib']} KiB")
            # Rounds interleaved: round i of every target before round i + 1,
            # so that a slow spell of the machine falls on all targets alike
            # and ratios between targets compare like with like.
            runnable = []
            for tname, path, conns in plan:
                _, _, serves, host = target_of[tname]
                if sname not in serves:
                    continue
                status = http_get(server.port, path, host=host)
                if status != 200:
                    log(f"   {tname}: status {status}, skipped")
                    srv["targets"][tname] = {"error": f"status {status}"}
                    continue
                runnable.append((tname, path, conns, host))
            all_rounds = {tname: [] for tname, _, _, _ in runnable}
            for i in range(args.rounds):
                for tname, path, conns, host in runnable:
                    r = measured_round(server, path, conns, args.duration, args.retries,
                                       results["raw"], host)
                    all_rounds[tname].append(r)
                    log(f"   {tname} c{conns} round {i + 1}: {r['rps']:.0f} req/s, "
                        f"p50 {fmt(r['p50_ms'])} ms, p99 {fmt(r['p99_ms'])} ms, "
                        f"server CPU {r['server_cpu_pct']:.0f}%, wrk {r['wrk_cpu_pct']:.0f}%, "
                        f"other {r['other_cpu_pct']:.0f}%, peak RSS {r['rss_peak_kib']} KiB"
                        + (f", non-2xx {r['non2xx']}" if r["non2xx"] else "")
                        + (f", socket errors {r['socket_errors']}" if r["socket_errors"] else "")
                        + (f", stderr {r['stderr_bytes'] / max(1, r['rps'] * r['wall_s']):.0f} B/req"
                           if r["stderr_bytes"] else "")
                        + (" (still disturbed)" if r["disturbed"] else ""))
            for tname, _, _, _ in runnable:
                rounds = all_rounds[tname]
                srv["targets"][tname] = {
                    "rounds": rounds,
                    "rps": statistics.median(r["rps"] for r in rounds),
                    "p50_ms": statistics.median(r["p50_ms"] for r in rounds),
                    "p99_ms": statistics.median(r["p99_ms"] for r in rounds),
                    "server_cpu_pct": statistics.median(r["server_cpu_pct"] for r in rounds),
                    "rss_peak_kib": max(r["rss_peak_kib"] for r in rounds),
                }
            if not args.targets or "100MiB-x32" in args.targets.split(","):
                if http_get(server.port, "/100m.bin") == 200:
                    idle = rss_kib(server.pids())
                    complete, peak = parallel_downloads(server, "/100m.bin", 32)
                    srv["downloads_100MiB_x32"] = {"complete": complete, "rss_idle_kib": idle,
                                                   "rss_peak_kib": peak}
                    log(f"   32 parallel downloads of 100 MiB: {complete} complete, RSS {idle} KiB "
                        f"before, peak {peak} KiB")
            if sname == "qim" and (not args.targets or "render-stall" in args.targets.split(",")):
                if http_get(server.port, "/big-a.md") == 200:
                    r, rendered = static_p99_beside_renderings(
                        server, "/1k.txt", ["/big-a.md", "/big-b.md"], 16, args.duration)
                    srv["static_beside_renderings"] = {"p99_ms": r["p99_ms"], "rps": r["rps"],
                                                       "renderings": rendered}
                    log(f"   1 KiB at c16 beside two 8 MiB renderings: p99 {fmt(r['p99_ms'])} ms, "
                        f"{r['rps']:.0f} req/s, {rendered} renderings done")
            srv["rss_load_kib"] = max((t.get("rss_peak_kib", 0) for t in srv["targets"].values()),
                                      default=0)
            results["servers"][sname] = srv
        finally:
            server.stop()
            time.sleep(0.5)

    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)
    report(results, plan)


def report(results, plan):
    S = results["servers"]
    print()
    print("Load: wrk -t2 -cN -d10s --latency, median of rounds (req/s, ms, % of one core)")
    print(f"{'target':<14}{'server':<11}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'CPU %':>7}"
          f"{'req/CPU-s':>11}{'peak RSS KiB':>14}")
    for tname, _, _ in plan:
        for sname, srv in S.items():
            t = srv["targets"].get(tname)
            if not t or "rps" not in t:
                continue
            per_cpu = t["rps"] / (t["server_cpu_pct"] / 100) if t["server_cpu_pct"] else float("nan")
            print(f"{tname:<14}{sname:<11}{t['rps']:>10.0f}{fmt(t['p50_ms']):>9}"
                  f"{fmt(t['p99_ms']):>9}{t['server_cpu_pct']:>7.0f}{per_cpu:>11.0f}"
                  f"{t['rss_peak_kib']:>14}")
    print()
    print(f"{'server':<11}{'first answer ms':>16}{'(CPU ms)':>9}{'RSS idle KiB':>14}"
          f"{'RSS load KiB':>14}")
    for sname, srv in S.items():
        print(f"{sname:<11}{fmt(srv['start_to_first_answer_ms'], 1):>16}"
              f"{fmt(srv['start_cpu_ms'], 0):>9}{srv['rss_idle_kib']:>14}{srv['rss_load_kib']:>14}")
    downloads = {n: s["downloads_100MiB_x32"] for n, s in S.items() if "downloads_100MiB_x32" in s}
    if downloads:
        print()
        print("32 parallel downloads of a 100 MiB file: complete, RSS before and peak (KiB)")
        for sname, d in downloads.items():
            print(f"{sname:<11}{d['complete']:>4}{d['rss_idle_kib']:>12}{d['rss_peak_kib']:>12}")
    if "static_beside_renderings" in S.get("qim", {}):
        b = S["qim"]["static_beside_renderings"]
        print(f"qim: 1 KiB p99 {fmt(b['p99_ms'])} ms beside two fresh 8 MiB renderings "
              f"({b['renderings']} done)")
    if "qim" not in S:
        return
    q = S["qim"]
    print()
    print("Ratios qim/reference (req/s: higher is better; p99, RSS, start: lower is better)")
    for ref in ("nginx", "lighttpd", "qim-before"):
        if ref not in S:
            continue
        r = S[ref]
        parts = []
        for tname, _, _ in plan:
            a, b = q["targets"].get(tname, {}), r["targets"].get(tname, {})
            if "rps" in a and "rps" in b and b["rps"]:
                # Round i of one server over round i of the other: the spread.
                per_round = sorted(x["rps"] / y["rps"] for x, y in zip(a["rounds"], b["rounds"])
                                   if y["rps"])
                spread = f" [{per_round[0]:.2f}-{per_round[-1]:.2f}]" if per_round else ""
                parts.append(f"{tname} req/s {a['rps'] / b['rps']:.2f}{spread}, p99 "
                             f"{a['p99_ms'] / b['p99_ms']:.2f}")
        print(f"qim/{ref}: " + "; ".join(parts))
        if r["rss_load_kib"]:
            print(f"qim/{ref}: RSS under load {q['rss_load_kib'] / r['rss_load_kib']:.2f}, "
                  f"start {q['start_to_first_answer_ms'] / r['start_to_first_answer_ms']:.2f}")
    t1 = q["targets"].get("1KiB", {})
    for page in ("pergal-10KiB", "pergal-10KiB-uncached"):
        tp = q["targets"].get(page, {})
        if "rps" in t1 and "rps" in tp and t1["rps"]:
            # Per round (the rounds of the targets are interleaved), then the
            # median and the spread.
            per_round = [p["rps"] / f["rps"] for p, f in zip(tp["rounds"], t1["rounds"]) if f["rps"]]
            # The server's CPU per answer: steadier than req/s on a busy
            # machine.
            cpu = [10000 * p["server_cpu_pct"] / p["rps"] / (10000 * f["server_cpu_pct"] / f["rps"])
                   for p, f in zip(tp["rounds"], t1["rounds"]) if p["rps"] and f["rps"]
                   and f["server_cpu_pct"]]
            print(f"qim {page} page / qim 1 KiB static: {tp['rps'] / t1['rps']:.2f} "
                  f"(rounds {', '.join(f'{x:.2f}' for x in per_round)}); "
                  f"CPU per answer, page/file: {', '.join(f'{x:.2f}' for x in cpu)}")


if __name__ == "__main__":
    main()
