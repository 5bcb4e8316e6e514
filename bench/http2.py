#!/usr/bin/env python3
"""HTTP/2 in clear text (prior knowledge): qim beside h2o and nginx under h2load.

Each server serves the same 1 KiB file from the same directory, pinned with
taskset to the same cores with as many workers as cores; h2load runs on other
cores. Rounds are interleaved (qim, h2o, nginx, qim, ...); the medians of the
requests per second are printed with their spread (lowest and highest), and
the machine's load before and after. Then each server's memory with 1,000
idle HTTP/2 connections (each answered once, then left open).

    bench/http2.py --qim build/qim [--server-cores 2,3] [--load-cores 8-11]
                   [--rounds 5] [--requests 400000] [--clients 64] [--streams 10]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

NGINX_CONF = """\
worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000000;
  client_body_temp_path {work}/client_body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port} http2;
    root {root};
  }}
}}
"""

H2O_CONF = """\
user: nobody
num-threads: {workers}
access-log: /dev/null
listen:
  host: 127.0.0.1
  port: {port}
hosts:
  default:
    paths:
      /:
        file.dir: {root}
"""


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_port(port, process, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server ended with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def cores_count(spec):
    count = 0
    for part in spec.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def tree_rss_kib(pid):
    """The resident memory of a process and its children (nginx's workers)."""
    total = 0
    pids = [pid]
    children = f"/proc/{pid}/task/{pid}/children"
    if os.path.exists(children):
        with open(children) as f:
            pids += [int(p) for p in f.read().split()]
    for p in pids:
        with open(f"/proc/{p}/status") as f:
            total += int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return total


# The client's opening, its SETTINGS and one GET of /1k.bin (HPACK: the
# static table's :method GET and :scheme http, literal :path and
# :authority).
def opening():
    def literal(index, value):
        return bytes([index]) + bytes([len(value)]) + value
    block = b"\x82\x86" + literal(0x04, b"/1k.bin") + literal(0x01, b"localhost")
    headers = len(block).to_bytes(3, "big") + b"\x01\x05" + (1).to_bytes(4, "big") + block
    settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    return b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + headers


def idle_memory(port, pid, count=1000):
    """Memory added by count idle HTTP/2 connections, in KiB."""
    def connect():
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(opening())
        got = b""
        while len(got) < 1024:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
        return sock
    warm = [connect() for _ in range(16)]
    time.sleep(0.5)
    before = tree_rss_kib(pid)
    socks = [connect() for _ in range(count)]
    time.sleep(1)
    after = tree_rss_kib(pid)
    for sock in socks + warm:
        sock.close()
    return after - before


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qim", required=True)
    parser.add_argument("--server-cores", default="2,3")
    parser.add_argument("--load-cores", default="8-11")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=400000)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--streams", type=int, default=10)
    args = parser.parse_args()
    workers = cores_count(args.server_cores)
    load_threads = cores_count(args.load_cores)
    work = tempfile.mkdtemp(prefix="qim-h2-bench-", dir="/tmp")
    os.chmod(work, 0o755)
    root = os.path.join(work, "site", "Public")
    os.makedirs(root)
    with open(os.path.join(root, "1k.bin"), "wb") as f:
        f.write(bytes(range(256)) * 4)
    os.chmod(os.path.join(root, "1k.bin"), 0o644)
    for d in (os.path.join(work, "site"), root):
        os.chmod(d, 0o755)

    servers = {}
    pin = ["taskset", "-c", args.server_cores]
    port = free_port()
    with open(os.path.join(work, "site", "Qim.go.settings.json"), "w") as f:
        f.write('{"http_servers":{"main":{"host":"127.0.0.1","port":%d,"threads":%d}},'
                '"applications":{"site":{"domains":[""],"paths":["."],"routes":["get:/ /Public"]}}}'
                % (port, workers))
    servers["qim"] = (pin + [os.path.abspath(args.qim)], os.path.join(work, "site"), port)
    if shutil.which("h2o"):
        port = free_port()
        with open(os.path.join(work, "h2o.conf"), "w") as f:
            f.write(H2O_CONF.format(workers=workers, work=work, port=port, root=root))
        servers["h2o"] = (pin + ["h2o", "-c", os.path.join(work, "h2o.conf")], work, port)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if os.access(nginx, os.X_OK):
        port = free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(workers=workers, work=work, port=port, root=root))
        servers["nginx"] = (pin + [nginx, "-c", os.path.join(work, "nginx.conf"), "-p", work,
                                   "-e", os.path.join(work, "nginx-error.log")], work, port)

    running = {}
    try:
        for name, (command, cwd, port) in servers.items():
            running[name] = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL,
                                             stderr=open(os.path.join(work, name + ".log"), "wb"))
            wait_port(port, running[name])
        print(f"servers on cores {args.server_cores} ({workers} workers each), h2load on "
              f"{args.load_cores} ({load_threads} threads), -c {args.clients} -m {args.streams}, "
              f"{args.requests} requests per round; load average {load_average()}", flush=True)
        results = {name: [] for name in servers}
        for round_number in range(args.rounds):
            for name, (_, _, port) in servers.items():
                out = subprocess.run(
                    ["taskset", "-c", args.load_cores, "h2load", "-n", str(args.requests),
                     "-c", str(args.clients), "-m", str(args.streams), "-t", str(load_threads),
                     f"http://127.0.0.1:{port}/1k.bin"],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
                rps = float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out).group(1))
                ok = re.search(r"(\d+) succeeded", out).group(1)
                if int(ok) != args.requests:
                    print(f"  {name}: only {ok} succeeded", flush=True)
                results[name].append(rps)
                print(f"  round {round_number + 1} {name}: {rps:,.0f} req/s", flush=True)
        print(f"load average after: {load_average()}")
        idle = {name: idle_memory(servers[name][2], running[name].pid) for name in servers}
        base = statistics.median(results["qim"])
        for name, values in results.items():
            median = statistics.median(values)
            print(f"{name:6} median {median:>10,.0f} req/s  (low {min(values):,.0f}, high "
                  f"{max(values):,.0f})  qim/{name} {base / median:.2f};  1,000 idle "
                  f"connections: {idle[name] / 1024:.1f} MiB")
    finally:
        for process in running.values():
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        if not os.environ.get("QIM_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
