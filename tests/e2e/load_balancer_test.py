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
import json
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

SKIP = 77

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


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_port(port, process, name, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise Failure(f"{name} ended with status {process.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise Failure(f"{name} did not listen on port {port} within {seconds} s")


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


def start_qim(binary, example, work, name, port, logs):
    site = os.path.join(work, name)
    shutil.copytree(example, site)
    settings_path = os.path.join(site, "Qim.go.settings.json")
    with open(settings_path) as source:
        settings = json.load(source)
    settings["http_servers"]["main"]["port"] = port
    with open(settings_path, "w") as target:
        json.dump(settings, target, indent=2)
    log = open(os.path.join(logs, f"{name}.log"), "wb")
    process = subprocess.Popen([os.path.abspath(binary)], cwd=site, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log)
    return process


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
        port_a, port_b, port = free_port(), free_port(), free_port()
        processes["a"] = start_qim(args.qim, args.example, work, "qim-a", port_a, logs)
        processes["b"] = start_qim(args.qim, args.example, work, "qim-b", port_b, logs)
        wait_for_port(port_a, processes["a"], "qim a")
        wait_for_port(port_b, processes["b"], "qim b")
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as out:
            out.write(NGINX_CONF.format(work=work, port=port, port_a=port_a, port_b=port_b))
        nginx_log = open(os.path.join(logs, "nginx.log"), "wb")
        processes["nginx"] = subprocess.Popen([nginx, "-c", conf, "-p", work, "-e", os.path.join(work, "nginx-error.log")],
                                              stdin=subprocess.DEVNULL, stdout=nginx_log, stderr=nginx_log)
        wait_for_port(port, processes["nginx"], "nginx")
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

        # Stop one instance while requests keep coming: none of them fails.
        results = []
        stop = threading.Event()

        def client(offset):
            deadline = time.monotonic() + 30
            # Pages of each application, and files that both serve.
            paths = {0: ["/", "/features.md", "/css/Qim.css", "/images/logo.png"],
                     1: ["/", "/code.md", "/js/Qim.js", "/images/Pergal.png"]}
            i = offset
            while not stop.is_set() and len(results) < 800 and time.monotonic() < deadline:
                host = list(hosts)[i % 2]
                path = paths[i % 2][(i // 2) % 4]
                try:
                    status, upstream, _ = get(port, host, path)
                    results.append((time.monotonic(), status, upstream, host + path))
                except OSError as error:
                    results.append((time.monotonic(), str(error), "", host + path))
                i += 1

        # Four clients at once, so that requests are in flight at the stop.
        threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        while len(results) < 100 and any(t.is_alive() for t in threads):
            time.sleep(0.01)
        stopped_at = time.monotonic()
        processes["a"].send_signal(signal.SIGTERM)
        processes["a"].wait(timeout=10)
        count_at_stop = len(results)
        while len(results) < count_at_stop + 300 and any(t.is_alive() for t in threads):
            time.sleep(0.01)
        stop.set()
        for thread in threads:
            thread.join()
        bad = [r for r in results if r[1] != 200]
        expect(not bad, f"{len(bad)} of {len(results)} requests failed around the stop: {bad[:5]}")
        after = {r[2] for r in results if r[0] > stopped_at + 0.5}
        expect(after == {upstream_b}, f"after the stop, answers came from {sorted(after)}")
        print(f"{len(results)} requests around the stop of one instance, {len(bad)} failed", flush=True)
        print(f"{'PASSED' if not failures else 'FAILED'}: {len(failures)} failures")
        return 1 if failures else 0
    finally:
        for name, process in processes.items():
            if process.poll() is None:
                process.send_signal(signal.SIGQUIT if name == "nginx" else signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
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
