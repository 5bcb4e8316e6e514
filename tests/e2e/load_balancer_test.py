#!/usr/bin/env python3
"""Scale-out test: nginx on loopback in front of two qim processes.

Starts two instances of the real qim program, each on a copy of example/ with
a port of its own, and nginx as a reverse proxy in front of both, passing the
Host header through. Checks that both host names of the example are served
through the proxy and by both instances, and that no GET request fails while
one instance is stopped.

Exit status: 0 passed, 1 failed, 77 skipped (nginx is not installed).
"""
import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing generated inside the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))
import qim_example  # noqa: E402
from qim_example import Failure, GUARD_SECONDS  # noqa: E402

SKIP = 77
BIG_SIZE = 64 * 1024 * 1024

NGINX_CONF = """\
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log {work}/nginx-access.log;
  client_body_temp_path {work}/client_body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;

  upstream qim {{
    server 127.0.0.1:{port_a} max_fails=1 fail_timeout=10s;
    server 127.0.0.1:{port_b} max_fails=1 fail_timeout=10s;
    keepalive 16;
  }}

  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://qim;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_connect_timeout 2s;
      proxy_next_upstream error timeout;
      proxy_next_upstream_tries 2;
      add_header X-Upstream $upstream_addr always;
    }}
  }}
}}
"""


def get(port, host, path="/"):
    """One GET through a fresh connection; returns (status, upstream, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path, headers={"Host": host})
        response = connection.getresponse()
        body = response.read()
        return response.status, response.getheader("X-Upstream", ""), body
    finally:
        connection.close()


def title(body):
    found = re.search(rb"<title>(.*?)</title>", body, re.S)
    return found.group(1).decode("utf-8", "replace") if found else ""


def run(args):
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if not nginx:
        print("SKIPPED: nginx is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="qim-proxy-", dir="/tmp")
    logs = args.out or work
    os.makedirs(logs, exist_ok=True)
    processes = {}
    failures = []

    def expect(condition, message):
        if not condition:
            failures.append(message)
            print("  FAIL:", message, flush=True)

    try:
        ports = {}
        for name in ("a", "b"):
            processes[name], ports[name] = qim_example.start_serving(
                args.qim, args.example, work, f"qim-{name}", os.path.join(logs, f"qim-{name}.log"))
        port_a, port_b, port = ports["a"], ports["b"], qim_example.free_port()
        with open(os.path.join(work, "qim-a", "Public", "big.bin"), "wb") as big:
            big.write(b"b" * BIG_SIZE)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as out:
            out.write(NGINX_CONF.format(work=work, port=port, port_a=port_a, port_b=port_b))
        nginx_log = open(os.path.join(logs, "nginx.log"), "wb")
        processes["nginx"] = subprocess.Popen([nginx, "-c", conf, "-p", work, "-e", os.path.join(work, "nginx-error.log")],
                                              stdin=subprocess.DEVNULL, stdout=nginx_log, stderr=nginx_log)
        qim_example.wait_for_port(port, processes["nginx"], "nginx")
        upstream_a, upstream_b = f"127.0.0.1:{port_a}", f"127.0.0.1:{port_b}"

        # Both host names, through the proxy, answered by both instances.
        hosts = {f"localhost:{port}": "Qim example", f"docs.localhost:{port}": "Pergal guide"}
        for host, application in hosts.items():
            seen = set()
            for _ in range(12):
                status, upstream, body = get(port, host)
                expect(status == 200, f"{host}: status {status}")
                expect(title(body).endswith(application), f"{host}: answered by {title(body)!r}")
                seen.add(upstream)
            expect(seen == {upstream_a, upstream_b}, f"{host}: served by {sorted(seen)}, not by both instances")
            print(f"{host}: {application!r} from {sorted(seen)}", flush=True)
        status, _, body = get(port, f"localhost:{port}", "/images/Pergal.png")
        expect(status == 200 and body.startswith(b"\x89PNG"), f"picture through the proxy: status {status}")

        # Stop one instance while requests keep coming: none of them fails,
        # and every request begun after that instance's process has exited
        # is answered by the other one. Decided by events and counts only.
        results = []  # (status, upstream that answered, host and path, begun after the exit)
        lock = threading.Lock()
        warmed_up = threading.Event()  # some answers came before the stop
        exited = threading.Event()  # the stopped instance's process has ended
        enough = threading.Event()  # enough answers to requests begun after the exit
        done = threading.Event()
        wanted_before, wanted_after = 100, 200

        def client(offset):
            # Pages of each application, and files that both serve.
            paths = {0: ["/", "/features.md", "/css/Qim.css", "/images/logo.png"],
                     1: ["/", "/code.md", "/js/Qim.js", "/images/Pergal.png"]}
            i = offset
            while not done.is_set():
                host = list(hosts)[i % 2]
                path = paths[i % 2][(i // 2) % 4]
                after = exited.is_set()
                try:
                    status, upstream, _ = get(port, host, path)
                except OSError as error:
                    status, upstream = str(error), ""
                # nginx lists every upstream it tried; the last one answered.
                answered_by = upstream.split(",")[-1].strip()
                with lock:
                    results.append((status, answered_by, host + path, after))
                    if len(results) >= wanted_before:
                        warmed_up.set()
                    if sum(1 for r in results if r[3]) >= wanted_after:
                        enough.set()
                i += 1

        status, received = None, bytearray()
        # Four clients at once, so that requests are in flight at the stop.
        threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        try:
            if not warmed_up.wait(GUARD_SECONDS):
                raise Failure(f"only {len(results)} answers within {GUARD_SECONDS} s before the stop")
            # A large download straight from the instance being stopped: it
            # has begun (its first bytes came) and is far from done (the
            # socket buffers hold a few MiB at most) when the signal is sent.
            download = socket.create_connection(("127.0.0.1", port_a), timeout=GUARD_SECONDS)
            download.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            received = bytearray(download.recv(65536))
            processes["a"].send_signal(signal.SIGTERM)
            while chunk := download.recv(1 << 20):
                received += chunk
            download.close()
            status = processes["a"].wait(timeout=GUARD_SECONDS)
            exited.set()
            enough.wait(GUARD_SECONDS)
        finally:
            done.set()
            for thread in threads:
                thread.join()
        expect(status == 0, f"the stopped instance exited with status {status}, not 0")
        header_end = received.find(b"\r\n\r\n")
        expect(received.startswith(b"HTTP/1.1 200") and len(received) - header_end - 4 == BIG_SIZE,
               f"the download in progress at the stop got {len(received) - header_end - 4} of {BIG_SIZE} bytes")
        bad = [r for r in results if r[0] != 200]
        expect(not bad, f"{len(bad)} of {len(results)} requests failed around the stop: {bad[:5]}")
        after = [r for r in results if r[3]]
        expect(len(after) >= wanted_after,
               f"only {len(after)} answers to requests begun after the stop within {GUARD_SECONDS} s")
        from_stopped = [r for r in after if r[1] != upstream_b]
        expect(not from_stopped, f"after the stop, answers came from {sorted({r[1] for r in from_stopped})}:"
               f" {from_stopped[:5]}")
        print(f"{len(results)} requests around the stop of one instance ({len(after)} begun after it had"
              f" exited), {len(bad)} failed", flush=True)

        # The rest of a rolling restart: the stopped instance starts again and
        # both serve through the proxy.
        processes["a"] = qim_example.start(args.qim, args.example, work, "qim-a2", port_a,
                                           os.path.join(logs, "qim-a2.log"))
        qim_example.wait_for_port(port_a, processes["a"], "qim a, restarted")
        # nginx tries the instance again once its fail_timeout has passed.
        seen = set()
        deadline = time.monotonic() + GUARD_SECONDS
        while seen != {upstream_a, upstream_b} and time.monotonic() < deadline:
            status, upstream, _ = get(port, f"localhost:{port}", "/css/Qim.css")
            expect(status == 200, f"after the restart: status {status}")
            seen.add(upstream.split(",")[-1].strip())
            time.sleep(0.05)
        expect(seen == {upstream_a, upstream_b}, f"after the restart, served by {sorted(seen)} only")
        print(f"{'PASSED' if not failures else 'FAILED'}: {len(failures)} failures")
        return 1 if failures else 0
    finally:
        for name, process in processes.items():
            qim_example.stop(process, signal.SIGQUIT if name == "nginx" else signal.SIGTERM)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qim", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--out", help="folder for the logs of qim and nginx")
    args = parser.parse_args()
    try:
        return run(args)
    except Failure as error:
        print("FAILED:", error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
