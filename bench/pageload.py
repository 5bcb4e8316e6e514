#!/usr/bin/env python3
"""Page loads of the example site over HTTPS in headless Chromium, by HTTP/2
and by HTTP/1.1.

Starts the real qim on a copy of example/ (its HTTPS listener on a free port),
pinned to the server cores, and two Chromium instances pinned to other cores:
one as it comes (ALPN h2), one with --disable-http2. Each loads the chosen
pages with its cache off, rounds interleaved, and the time from the start of
navigation to the load event (every picture, style sheet, script and sound
the page pulls) is taken from the page's navigation timing. Prints the
medians with their spread, and checks that the h2 instance really used h2
and the other HTTP/1.1.

Usage: bench/pageload.py --qim build/qim [--rounds 15] [--server-cores 1,2]
                         [--browser-cores 3-6] [--pages / /features.md]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "Support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
import qim_example  # noqa: E402
import example_site_test as browser_test  # noqa: E402

TIMING = ("(() => { const n = performance.getEntriesByType('navigation')[0];"
          " const hops = [n, ...performance.getEntriesByType('resource')]"
          "   .filter((e) => e.name.startsWith(location.origin)).map((e) => e.nextHopProtocol);"
          " return [n.loadEventEnd - n.startTime, [...new Set(hops)]]; })()")


class PinnedChromium(browser_test.Chromium):
    """The test's Chromium, started under taskset with extra flags."""

    def __init__(self, binary, profile, log_path, cores, extra):
        wrapper = os.path.join(profile + "-launch")
        with open(wrapper, "w") as out:
            out.write("#!/bin/sh\nexec taskset -c %s %s %s \"$@\"\n" % (cores, binary, " ".join(extra)))
        os.chmod(wrapper, 0o755)
        super().__init__(wrapper, profile, log_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qim", default="build/qim")
    parser.add_argument("--example", default=os.path.join(HERE, "..", "example"))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--server-cores", default="1,2")
    parser.add_argument("--browser-cores", default="3-6")
    parser.add_argument("--pages", nargs="+", default=["/", "/features.md", "/guide/media.md"])
    args = parser.parse_args()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        sys.exit("chromium is not installed")
    work = tempfile.mkdtemp(prefix="qim-pageload-", dir="/tmp")
    qim = None
    browsers = {}
    try:
        qim, _ = qim_example.start_serving(args.qim, args.example, work, "example",
                                           os.path.join(work, "qim.log"), secure=True)
        subprocess.run(["taskset", "-a", "-p", "-c", args.server_cores, str(qim.pid)],
                       check=True, stdout=subprocess.DEVNULL)
        base = f"https://localhost:{qim.secure_port}"
        for name, extra in (("h2", []), ("http/1.1", ["--disable-http2"])):
            profile = os.path.join(work, "profile-" + name.replace("/", ""))
            browser = PinnedChromium(chromium, profile, os.path.join(work, "chromium.log"),
                                     args.browser_cores, extra)
            page = browser_test.Page(browser)
            page.send("Network.enable")
            page.send("Network.setCacheDisabled", {"cacheDisabled": True})
            browsers[name] = (browser, page)
        times = {(name, path): [] for name in browsers for path in args.pages}
        for round_number in range(args.rounds + 1):
            for path in args.pages:
                for name, (_, page) in browsers.items():
                    page.open(base + path)
                    took, hops = page.evaluate(TIMING)
                    if hops != [name]:
                        sys.exit(f"{name} {path}: the page came by {hops}")
                    if round_number > 0:  # the first round warms both up
                        times[(name, path)].append(took)
        print(f"load event after navigation start, ms (median [min-max] of {args.rounds}; "
              f"qim on cpus {args.server_cores}, chromium on {args.browser_cores}):")
        for path in args.pages:
            h2 = times[("h2", path)]
            h1 = times[("http/1.1", path)]
            print(f"  {path:<18} h2 {statistics.median(h2):7.1f} [{min(h2):.1f}-{max(h2):.1f}]"
                  f"   http/1.1 {statistics.median(h1):7.1f} [{min(h1):.1f}-{max(h1):.1f}]"
                  f"   h2/http1.1 {statistics.median(h2) / statistics.median(h1):.2f}")
    finally:
        for browser, _ in browsers.values():
            browser.close()
        if qim:
            qim_example.stop(qim)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
