"""The real qim program on a copy of the bundled example site, for the tests
that drive it from outside (the browser test, the load-balancer test).

    import qim_example
    qim, port = qim_example.start_serving(args.qim, args.example, work, "qim-a", log_path)
    ...
    qim_example.stop(qim)

Every wait ends on an event (the port accepts, the process exits) and is
bounded by a generous guard, so a test that goes wrong fails instead of
hanging, whatever the speed of the machine.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import time

# How long a wait may take before the test counts it as hung.
GUARD_SECONDS = 60


class Failure(Exception):
    pass


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_port(port, process, name, seconds=GUARD_SECONDS):
    """Returns once the port accepts a connection; fails when the process
    ends first or, as a guard, after the given seconds."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=seconds):
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise Failure(f"{name} did not listen on port {port} within {seconds} s")
        try:
            # Ends at once when the process exits; else try the port again.
            process.wait(timeout=0.05)
            raise Failure(f"{name} ended with status {process.returncode} before listening")
        except subprocess.TimeoutExpired:
            pass


def copy_example(example, work, name, port, secure_port=None):
    """A copy of the example site at work/name whose server listens on port,
    and its HTTPS listener on secure_port (left out when None)."""
    site = os.path.join(work, name)
    shutil.copytree(example, site)
    settings_path = os.path.join(site, "Qim.go.settings.json")
    with open(settings_path) as source:
        settings = json.load(source)
    settings["http_servers"]["main"]["port"] = port
    if secure_port is None:
        settings["http_servers"].pop("secure", None)
    else:
        settings["http_servers"]["secure"]["port"] = secure_port
    with open(settings_path, "w") as target:
        json.dump(settings, target, indent=2)
    return site


def start(binary, example, work, name, port, log_path, secure_port=None):
    """Starts qim on a copy of the example site (see copy_example), its
    standard output and error in log_path."""
    site = copy_example(example, work, name, port, secure_port)
    with open(log_path, "wb") as log:
        return subprocess.Popen([os.path.abspath(binary)], cwd=site, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)


def stop(process, sig=signal.SIGTERM, seconds=GUARD_SECONDS):
    """Sends sig to a process that still runs and waits for it to end; kills
    it when it has not ended after the guard."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def start_serving(binary, example, work, name, log_path, attempts=5, secure=False):
    """Starts qim on a copy of the example site (work/name) on a free port and
    waits until it listens; returns the process and the port. With secure,
    its HTTPS listener listens too, on the port process.secure_port. A port
    that another process took between its choice and the start (qim then ends
    with "Address already in use") is replaced by another, up to attempts
    times."""
    for _ in range(attempts):
        port = free_port()
        secure_port = free_port() if secure else None
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
        process = start(binary, example, work, name, port, log_path, secure_port)
        process.secure_port = secure_port
        try:
            wait_for_port(port, process, name)
            if secure_port:
                wait_for_port(secure_port, process, name)
            return process, port
        except Failure:
            if process.poll() is None:
                stop(process)
                raise
            with open(log_path, "rb") as log:
                if b": bind: Address already in use" not in log.read():
                    raise
    raise Failure(f"{name}: no free port in {attempts} tries")
