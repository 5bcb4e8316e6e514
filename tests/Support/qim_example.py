"""The real qim program on a copy of the bundled example site, for the tests
that drive it from outside (the browser test, the load-balancer test).

    import qim_example
    port = qim_example.free_port()
    qim = qim_example.start(args.qim, args.example, work, "qim-a", port, log_path)
    qim_example.wait_for_port(port, qim, "qim a")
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


def copy_example(example, work, name, port):
    """A copy of the example site at work/name whose server listens on port."""
    site = os.path.join(work, name)
    shutil.copytree(example, site)
    settings_path = os.path.join(site, "Qim.go.settings.json")
    with open(settings_path) as source:
        settings = json.load(source)
    settings["http_servers"]["main"]["port"] = port
    with open(settings_path, "w") as target:
        json.dump(settings, target, indent=2)
    return site


def start(binary, example, work, name, port, log_path):
    """Starts qim on a copy of the example site (see copy_example), its
    standard output and error in log_path."""
    site = copy_example(example, work, name, port)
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
