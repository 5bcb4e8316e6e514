#!/usr/bin/env python3
"""HTTP/2 in clear text (prior knowledge) against the real program.

Starts the real qim program on a copy of the bundled example site and talks
HTTP/2 to it with real clients: curl (--http2-prior-knowledge), nghttp and
h2load from nghttp2-client, and frames a normal client never sends, made with
Debian's python3-h2 (hyperframe, hpack). Checks:

- every page, file, redirect and miss of the example answers over HTTP/2 as
  over HTTP/1.1 (status, bytes, validators), with the same debug lines;
  ranges, 304 and HEAD;
- many streams at once (h2load);
- a 100 MiB download with the program's memory bounded;
- each flood and limit ends its connection (GOAWAY) while another client,
  connected before, keeps being served: SETTINGS, PING, PRIORITY, empty
  DATA and HEADERS, CONTINUATION frames past the bound, a SETTINGS frame of
  too many entries, rapid reset, an HPACK table grown past its setting,
  streams past the concurrent limit;
- a graceful stop (SIGTERM) with a download in flight: GOAWAY with its
  stream id at once, the download finishes, the program exits 0;
- the "http2": false setting: the preface is a bad HTTP/1.1 request.

Exit status: 0 passed, 1 failed, 77 skipped (a client is missing).
"""
import argparse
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

sys.dont_write_bytecode = True  # nothing generated inside the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))
import qim_example  # noqa: E402
from qim_example import Failure, GUARD_SECONDS  # noqa: E402

SKIP = 77
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
BIG_SIZE = 100 * 1024 * 1024
STOP_SIZE = 24 * 1024 * 1024

try:
    import hpack
    import hyperframe.frame as frames
except ImportError:
    # Debian's packages, when another interpreter runs the test.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import hpack
        import hyperframe.frame as frames
    except ImportError:
        hpack = frames = None

# Error codes of RFC 9113.
NO_ERROR, PROTOCOL_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 0, 1, 7, 8, 9, 11


class Connection:
    """A raw HTTP/2 connection: frames as given, frames as they come."""

    def __init__(self, port, settings=None, authority=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS)
        self.authority = authority or f"localhost:{port}"
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.pending = b""
        self.ended = False
        self.goaway = None  # (error code, last stream id)
        self.send(PREFACE + frames.SettingsFrame(0, settings or {}).serialize())

    def close(self):
        self.sock.close()

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def block(self, path, method="GET", extra=()):
        return self.encoder.encode([(":method", method), (":scheme", "http"), (":path", path),
                                    (":authority", self.authority)] + list(extra))

    def request(self, stream_id, path, method="GET", end=True):
        flags = ["END_HEADERS"] + (["END_STREAM"] if end else [])
        frame = frames.HeadersFrame(stream_id, self.block(path, method), flags=flags)
        return frame.serialize()

    def next_frame(self):
        """The next frame, or None once the connection has ended. SETTINGS
        are acknowledged; a DATA frame's bytes given back to the windows."""
        while True:
            if len(self.pending) >= 9:
                frame, length = frames.Frame.parse_frame_header(memoryview(self.pending[:9]))
                if len(self.pending) >= 9 + length:
                    frame.parse_body(memoryview(self.pending[9:9 + length]))
                    self.pending = self.pending[9 + length:]
                    if isinstance(frame, frames.SettingsFrame) and "ACK" not in frame.flags:
                        self.send(frames.SettingsFrame(0, flags=["ACK"]).serialize())
                    if isinstance(frame, frames.GoAwayFrame):
                        self.goaway = (frame.error_code, frame.last_stream_id)
                    return frame
            if self.ended:
                return None
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = True
            self.pending += chunk

    def read_to_end(self):
        """Reads until the server ends the connection."""
        while self.next_frame() is not None:
            pass

    def get(self, stream_id, path, method="GET"):
        """One request on this connection: (status, headers, body)."""
        self.send(self.request(stream_id, path, method))
        status, headers, body = None, {}, b""
        while True:
            frame = self.next_frame()
            if frame is None:
                return status, headers, body
            if frame.stream_id != stream_id:
                continue
            if isinstance(frame, frames.HeadersFrame):
                for name, value in self.decoder.decode(frame.data):
                    name = name.decode() if isinstance(name, bytes) else name
                    value = value.decode() if isinstance(value, bytes) else value
                    if name == ":status":
                        status = int(value)
                    else:
                        headers[name] = value
            elif isinstance(frame, frames.DataFrame):
                body += frame.data
                if frame.data:
                    self.send(frames.WindowUpdateFrame(0, len(frame.data)).serialize() +
                              frames.WindowUpdateFrame(stream_id, len(frame.data)).serialize())
            elif isinstance(frame, frames.RstStreamFrame):
                return None, {"reset": frame.error_code}, body
            if "END_STREAM" in frame.flags:
                return status, headers, body


def curl(*args):
    """curl's exit status, standard output and the head it wrote (-D)."""
    with tempfile.NamedTemporaryFile(prefix="qim-h2-head-", dir="/tmp") as head:
        done = subprocess.run(["curl", "-s", "-D", head.name, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=GUARD_SECONDS)
        head.seek(0)
        return done.returncode, done.stdout, head.read().decode("latin-1")


def head_fields(head):
    """The status and the fields (names in lower case) of the last head."""
    last = head.strip().split("\r\n\r\n")[-1].split("\r\n")
    status = int(last[0].split()[1])
    fields = {}
    for line in last[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))


def start(args, work, name, log_path, settings_change=None, files=None):
    """The program on a copy of the example (see qim_example), with its
    server settings changed and files added under Public/."""
    for _ in range(5):
        port = qim_example.free_port()
        site = os.path.join(work, name)
        shutil.rmtree(site, ignore_errors=True)
        qim_example.copy_example(args.example, work, name, port)
        settings_path = os.path.join(site, "Qim.go.settings.json")
        with open(settings_path) as source:
            settings = json.load(source)
        settings["http_servers"]["main"].update(settings_change or {})
        with open(settings_path, "w") as target:
            json.dump(settings, target)
        for relative, size in (files or {}).items():
            with open(os.path.join(site, "Public", relative), "wb") as out:
                out.truncate(size)  # sparse: read as zeros
        with open(log_path, "wb") as log:
            process = subprocess.Popen([os.path.abspath(args.qim)], cwd=site,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            qim_example.wait_for_port(port, process, name)
            return process, port
        except Failure:
            if process.poll() is None:
                qim_example.stop(process)
                raise
            with open(log_path, "rb") as log:
                if f":{port}: bind: Address already in use".encode() not in log.read():
                    raise
    raise Failure(f"{name}: no free port")


def wait_until(done, seconds=GUARD_SECONDS):
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def run(args):
    for tool in ("curl", "nghttp", "h2load"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is not installed")
            return SKIP
    if frames is None:
        print("SKIPPED: python3-h2 is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="qim-h2-", dir="/tmp")
    logs = args.out or work
    os.makedirs(logs, exist_ok=True)
    failures = []
    processes = []

    def expect(condition, message):
        if not condition:
            failures.append(message)
            print("  FAIL:", message, flush=True)
        return condition

    try:
        log_path = os.path.join(logs, "qim-h2.log")
        qim, port = start(args, work, "qim-h2", log_path, files={"big.bin": BIG_SIZE})
        processes.append(qim)
        base = f"http://127.0.0.1:{port}"
        resolve = [f"--resolve", f"docs.localhost:{port}:127.0.0.1", f"--resolve", f"localhost:{port}:127.0.0.1"]

        print("pages, files, redirects and misses as over HTTP/1.1", flush=True)
        targets = [("localhost", "/"), ("localhost", "/guide/"), ("localhost", "/features.md"),
                   ("localhost", "/guide"), ("localhost", "/css/Qim.css"), ("localhost", "/js/Qim.js"),
                   ("localhost", "/images/Pergal.png"), ("localhost", "/media/tone.wav"),
                   ("localhost", "/missing.md"), ("docs.localhost", "/"), ("docs.localhost", "/code.md")]
        for host, path in targets:
            url = f"http://{host}:{port}{path}"
            one = curl(*resolve, "--http1.1", url)
            two = curl(*resolve, "--http2-prior-knowledge", url)
            status1, fields1 = head_fields(one[2])
            status2, fields2 = head_fields(two[2])
            expect(two[2].startswith("HTTP/2 "), f"{url}: not answered over HTTP/2: {two[2][:40]!r}")
            expect(status1 == status2, f"{url}: status {status2} over HTTP/2, {status1} over HTTP/1.1")
            expect(one[1] == two[1], f"{url}: {len(two[1])} bytes over HTTP/2, {len(one[1])} over HTTP/1.1")
            for name in ("content-type", "content-length", "etag", "last-modified", "location",
                         "cache-control", "x-content-type-options"):
                expect(fields1.get(name) == fields2.get(name),
                       f"{url}: {name} {fields2.get(name)!r} over HTTP/2, {fields1.get(name)!r} over HTTP/1.1")
            expect("date" in fields2, f"{url}: no date over HTTP/2")
            print(f"  {host}{path}: {status2}, {len(two[1])} bytes", flush=True)

        print("ranges, 304, HEAD", flush=True)
        image = f"{base}/images/Pergal.png"
        _, whole, head = curl("--http2-prior-knowledge", image)
        _, fields = head_fields(head)
        _, part, head = curl("--http2-prior-knowledge", "-r", "10-109", image)
        status, range_fields = head_fields(head)
        expect(status == 206 and part == whole[10:110], f"range: {status}, {len(part)} bytes")
        expect(range_fields.get("content-range") == f"bytes 10-109/{len(whole)}",
               f"range: content-range {range_fields.get('content-range')!r}")
        _, body, head = curl("--http2-prior-knowledge", "-H", f"If-None-Match: {fields['etag']}", image)
        status, _ = head_fields(head)
        expect(status == 304 and body == b"", f"if-none-match: {status}, {len(body)} bytes")
        _, size, head = curl("--http2-prior-knowledge", "--head", "-o", "/dev/null", "-w", "%{size_download}",
                             image)
        status, head_only = head_fields(head)
        expect(status == 200 and size == b"0" and head_only.get("content-length") == str(len(whole)),
               f"head: {status}, {size} bytes, length {head_only.get('content-length')}")

        print("the same debug lines", flush=True)

        def lines_of(marker):
            """The debug lines of the request whose target holds marker:
            written together, from its first line on."""
            with open(log_path, "rb") as log:
                lines = log.read().decode("utf-8", "replace").splitlines()
            firsts = [i for i, line in enumerate(lines) if marker in line]
            return [line.replace(marker, "?v") for line in lines[firsts[0]:]] if firsts else None

        seen = {}
        for version in ("--http1.1", "--http2-prior-knowledge"):
            marker = f"?v={version}"
            curl(version, f"{base}/css/Qim.css{marker}")
            expect(wait_until(lambda: lines_of(marker)), f"{version}: no debug line")
            seen[version] = lines_of(marker)
        expect(seen["--http1.1"] == seen["--http2-prior-knowledge"], f"debug lines differ: {seen}")

        print("nghttp and h2load", flush=True)
        done = subprocess.run(["nghttp", "-nv", f"{base}/"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=GUARD_SECONDS, text=True)
        expect(done.returncode == 0, f"nghttp: status {done.returncode}")
        expect("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):128" in done.stdout, "nghttp: no stream limit of 128")
        expect("SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384" in done.stdout, "nghttp: no header list size")
        expect(":status: 200" in done.stdout, "nghttp: no 200")
        done = subprocess.run(["h2load", "-n", "4000", "-c", "4", "-m", "64", f"{base}/css/Qim.css",
                               f"{base}/images/logo.png", f"{base}/"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=GUARD_SECONDS * 4, text=True)
        expect("4000 succeeded, 0 failed, 0 errored" in done.stdout and "4000 2xx" in done.stdout,
               "h2load: " + " / ".join(l for l in done.stdout.splitlines() if "requests:" in l or "status codes" in l))

        print("a 100 MiB download with bounded memory", flush=True)
        curl("--http2-prior-knowledge", "-o", "/dev/null", f"{base}/images/landscape.png")
        # The peak is set back to the memory in use now (the program's own
        # files under /proc may be written by the user that runs it).
        with open(f"/proc/{qim.pid}/clear_refs", "w") as clear:
            clear.write("5")
        before = peak_memory_kib(qim.pid)
        code, out, _ = curl("--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_version} %{size_download}",
                            f"{base}/big.bin")
        after = peak_memory_kib(qim.pid)
        expect(out.decode() == f"2 {BIG_SIZE}", f"big download: {out!r}, status {code}")
        expect(after - before < 32 * 1024, f"big download: peak memory grew by {after - before} KiB")
        print(f"  peak memory {before} KiB before, {after} KiB after", flush=True)

        print("floods and limits end their connection; others are served", flush=True)
        bystander = Connection(port)
        bystander_id = [1]

        def bystander_served():
            bystander_id[0] += 2
            status, _, _ = bystander.get(bystander_id[0], "/css/Qim.css")
            return status == 200

        expect(bystander_served(), "bystander: not served at first")

        def flood(name, make, codes, settings=None):
            connection = Connection(port, settings)
            data = make(connection)
            sender = threading.Thread(target=connection.send, args=(data,))
            sender.start()
            connection.read_to_end()
            sender.join()
            connection.close()
            expect(connection.goaway is not None and connection.goaway[0] in codes,
                   f"{name}: ended with GOAWAY {connection.goaway}, not {codes}")
            expect(bystander_served(), f"{name}: the other client was not served after")
            fresh = curl("--http2-prior-knowledge", f"{base}/css/Qim.css")
            expect(fresh[2].startswith("HTTP/2 200"), f"{name}: a new client was not served after")
            expect(qim.poll() is None, f"{name}: the program ended")
            print(f"  {name}: GOAWAY {connection.goaway}", flush=True)

        many = 20000
        flood("SETTINGS flood", lambda c: frames.SettingsFrame(0).serialize() * many, {ENHANCE_YOUR_CALM})
        flood("PING flood", lambda c: frames.PingFrame(0, b"12345678").serialize() * many, {ENHANCE_YOUR_CALM})
        flood("PRIORITY flood", lambda c: b"".join(
            frames.PriorityFrame(2 * i + 1, depends_on=0, stream_weight=16).serialize() for i in range(many)),
            {ENHANCE_YOUR_CALM})
        flood("empty DATA flood", lambda c: c.request(1, "/upload", "POST", end=False) +
              frames.DataFrame(1, b"").serialize() * many, {ENHANCE_YOUR_CALM})
        flood("empty HEADERS flood", lambda c: b"".join(
            frames.HeadersFrame(2 * i + 1, b"", flags=["END_HEADERS"]).serialize() for i in range(many)),
            {ENHANCE_YOUR_CALM, PROTOCOL_ERROR})

        def continuations(c):
            block = c.block("/", extra=[(f"x-field-{i}", "v" * 64) for i in range(40)])
            pieces = [block[i:i + 64] for i in range(0, len(block), 64)]
            data = frames.HeadersFrame(1, pieces[0], flags=["END_STREAM"]).serialize()
            for i, piece in enumerate(pieces[1:]):
                flags = ["END_HEADERS"] if i == len(pieces) - 2 else []
                data += frames.ContinuationFrame(1, piece, flags=flags).serialize()
            return data

        flood("CONTINUATION frames past the bound", continuations, {ENHANCE_YOUR_CALM})
        flood("empty CONTINUATION flood", lambda c: frames.HeadersFrame(1, c.block("/"), flags=["END_STREAM"]).serialize() +
              frames.ContinuationFrame(1, b"").serialize() * many, {ENHANCE_YOUR_CALM})
        flood("SETTINGS of too many entries", lambda c: frames.SettingsFrame(
            0, {0x100 + i: i for i in range(40)}).serialize(), {ENHANCE_YOUR_CALM, PROTOCOL_ERROR})
        flood("rapid reset", lambda c: b"".join(
            c.request(2 * i + 1, "/css/Qim.css") + frames.RstStreamFrame(2 * i + 1, CANCEL).serialize()
            for i in range(3000)), {ENHANCE_YOUR_CALM, PROTOCOL_ERROR, 2})

        def grown_table(c):
            c.encoder.header_table_size = 1 << 20
            return c.request(1, "/")

        flood("HPACK table grown past its setting", grown_table, {COMPRESSION_ERROR})

        print("streams past the concurrent limit", flush=True)
        # The client's windows stay shut: every stream stays open.
        crowd = Connection(port, {frames.SettingsFrame.INITIAL_WINDOW_SIZE: 0})
        crowd.send(b"".join(crowd.request(2 * i + 1, "/big.bin") for i in range(200)))
        answered, refused = set(), set()
        while len(answered) + len(refused) < 200 and crowd.goaway is None:
            frame = crowd.next_frame()
            if frame is None:
                break
            if isinstance(frame, frames.HeadersFrame):
                answered.add(frame.stream_id)
            elif isinstance(frame, frames.RstStreamFrame) and frame.error_code == REFUSED_STREAM:
                refused.add(frame.stream_id)
        expect(answered == {2 * i + 1 for i in range(128)},
               f"concurrent streams: {len(answered)} answered, up to {max(answered, default=0)}")
        expect(refused == {2 * i + 1 for i in range(128, 200)} or
               (crowd.goaway is not None and crowd.goaway[0] == PROTOCOL_ERROR),
               f"concurrent streams: {len(refused)} refused, GOAWAY {crowd.goaway}")
        print(f"  {len(answered)} answered, {len(refused)} refused, GOAWAY {crowd.goaway}", flush=True)
        crowd.close()
        expect(bystander_served(), "concurrent streams: the other client was not served after")
        bystander.close()
        expect(qim_example.stop(qim) == 0, "the program did not exit 0 on SIGTERM")

        print("graceful stop with a download in flight", flush=True)
        stop_log = os.path.join(logs, "qim-h2-stop.log")
        qim, port = start(args, work, "qim-h2-stop", stop_log, {"shutdown_timeout": 300},
                          files={"big.bin": STOP_SIZE})
        processes.append(qim)
        idle = Connection(port)
        busy = Connection(port)
        busy.send(busy.request(1, "/big.bin"))
        got, signalled, goaway_before_end, finished = 0, False, False, False
        while True:
            frame = busy.next_frame()
            if frame is None:
                break
            if isinstance(frame, frames.DataFrame) and frame.stream_id == 1:
                got += len(frame.data)
                if not signalled:
                    qim.send_signal(signal.SIGTERM)
                    signalled = True
                # Windows opened as the bytes are taken, a frame at a time.
                if frame.data:
                    busy.send(frames.WindowUpdateFrame(0, len(frame.data)).serialize() +
                              frames.WindowUpdateFrame(1, len(frame.data)).serialize())
                if "END_STREAM" in frame.flags:
                    finished = True
                    goaway_before_end = busy.goaway is not None
        expect(busy.goaway == (NO_ERROR, 1), f"graceful stop: GOAWAY {busy.goaway}")
        expect(goaway_before_end, "graceful stop: GOAWAY came only after the download")
        expect(finished and got == STOP_SIZE, f"graceful stop: {got} of {STOP_SIZE} bytes")
        idle.read_to_end()
        expect(idle.goaway == (NO_ERROR, 0), f"graceful stop: idle connection GOAWAY {idle.goaway}")
        try:
            status = qim.wait(timeout=GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            status = None
        expect(status == 0, f"graceful stop: exit status {status}")

        print('"http2": false', flush=True)
        off_log = os.path.join(logs, "qim-h2-off.log")
        qim, port = start(args, work, "qim-h2-off", off_log, {"http2": False})
        processes.append(qim)
        with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS) as sock:
            sock.sendall(PREFACE)
            answer = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
        expect(answer.startswith(b"HTTP/1.1 400 "), f"http2 off: answered {answer[:40]!r}")
        fine = curl("--http1.1", f"http://127.0.0.1:{port}/css/Qim.css")
        expect(fine[2].startswith("HTTP/1.1 200"), "http2 off: HTTP/1.1 not served")
    except Failure as error:
        failures.append(str(error))
        print("  FAIL:", error, flush=True)
    finally:
        for process in processes:
            qim_example.stop(process)
        if not args.out:
            shutil.rmtree(work, ignore_errors=True)
        else:
            for name in os.listdir(work):
                path = os.path.join(work, name)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
    if failures:
        print(f"FAILED: {len(failures)} checks", flush=True)
        return 1
    print("PASSED", flush=True)
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qim", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--out", help="where to keep the program's logs")
    sys.exit(run(parser.parse_args()))
