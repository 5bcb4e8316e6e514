#!/usr/bin/env python3
"""Browser test of the bundled example site.

Starts the real qim program on a copy of example/ with a free port, drives
Debian's chromium (headless) through its DevTools protocol over a pipe, and
checks what a person would see: headings with their ids, code blocks with
their line numbers, pictures loaded from their data-sources, a closed list
opening on a click, no console errors, and a page that does not move while
it loads (pictures keep the room reserved for them, nothing shifts), on a
desktop's and on a phone's screen. Screenshots go to --out.

Exit status: 0 passed, 1 failed, 77 skipped (chromium cannot run here).
Only loopback addresses are reached: chromium resolves every other host name
to "not found" without asking the network.
"""
import argparse
import base64
import fcntl
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # nothing generated inside the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))
import qim_example  # noqa: E402
from qim_example import Failure, GUARD_SECONDS  # noqa: E402

SKIP = 77
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "docs.localhost", "[::1]")


class Skip(Exception):
    pass


class Chromium:
    """A headless chromium driven over --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self, binary, profile, log_path):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def child_fds():
            read_end = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD_CLOEXEC, 10)
            write_end = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD_CLOEXEC, 10)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        flags = [
            "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--remote-debugging-pipe",
            "--no-default-browser-check", "--disable-extensions", "--mute-audio",
            "--hide-scrollbars", "--force-color-profile=srgb", "--lang=en-US",
            # The example's HTTPS listener has a certificate made at its start.
            "--ignore-certificate-errors",
            # Only loopback names resolve; everything else fails without any lookup.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, "
            "EXCLUDE *.localhost, EXCLUDE 127.0.0.1",
            "about:blank",
        ]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            # Chromium will not start as root without it; as any other user
            # its sandbox stays on.
            flags.insert(1, "--no-sandbox")
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen([binary] + flags, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log,
                                        preexec_fn=child_fds, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.lock = threading.Lock()
        self.waiting = {}
        self.events = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = os.read(self.from_browser, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                if "id" in message:
                    with self.lock:
                        slot = self.waiting.pop(message["id"], None)
                    if slot is not None:
                        slot.put(message)
                else:
                    self.events.put(message)
        with self.lock:
            for slot in self.waiting.values():
                slot.put({"error": {"message": "chromium closed its pipe"}})
            self.waiting.clear()
        self.events.put(None)

    def send(self, method, params=None, session=None, timeout=GUARD_SECONDS):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
            slot = queue.Queue()
            self.waiting[ident] = slot
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        try:
            os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        except OSError as error:
            raise Failure(f"{method}: cannot write to chromium: {error}")
        try:
            reply = slot.get(timeout=timeout)
        except queue.Empty:
            raise Failure(f"{method}: no answer from chromium within {timeout} s")
        if "error" in reply:
            raise Failure(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def close(self):
        try:
            self.send("Browser.close", timeout=5)
        except Failure:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        self.log.close()


class Page:
    """One tab, with the console and network problems it reports."""

    def __init__(self, browser):
        self.browser = browser
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.send("Target.attachToTarget",
                                    {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network", "Accessibility"):
            self.send(domain + ".enable")
        # Runs in every page before its own scripts.
        self.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        self.problems = []
        self.blocked = []
        self.loaded = threading.Event()
        self.requests = {}

    def send(self, method, params=None, timeout=GUARD_SECONDS):
        return self.browser.send(method, params, self.session, timeout)

    def drain(self):
        while True:
            try:
                event = self.browser.events.get_nowait()
            except queue.Empty:
                return
            if event is None:
                raise Failure("chromium ended")
            self.handle(event)

    def handle(self, event):
        if event.get("sessionId") != self.session:
            return
        method, params = event["method"], event.get("params", {})
        if method == "Page.loadEventFired":
            self.loaded.set()
        elif method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            self.problems.append(f"exception: {text}")
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            words = " ".join(str(arg.get("value", arg.get("description", ""))) for arg in params["args"])
            self.problems.append(f"console.{params['type']}: {words}")
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            if self.outside(entry.get("url", "")):
                self.blocked.append(entry.get("url"))
            else:
                self.problems.append(f"log: {entry.get('text')} {entry.get('url', '')}")
        elif method == "Network.requestWillBeSent":
            self.requests[params["requestId"]] = params["request"]["url"]
        elif method == "Network.responseReceived":
            response = params["response"]
            if response["status"] >= 400 and not self.outside(response["url"]):
                self.problems.append(f"HTTP {response['status']} for {response['url']}")
        elif method == "Network.loadingFailed":
            url = self.requests.get(params["requestId"], "?")
            if params.get("canceled"):
                return
            if self.outside(url):
                self.blocked.append(url)
            else:
                self.problems.append(f"loading failed: {url}: {params.get('errorText')}")

    @staticmethod
    def outside(url):
        host = urllib.parse.urlsplit(url).hostname or ""
        if url.startswith(("data:", "blob:", "about:")) or not url:
            return False
        return host not in ("127.0.0.1", "localhost", "::1") and not host.endswith(".localhost")

    def settle(self):
        """Returns once the page has drawn a frame after everything asked of
        it so far, with the events that came meanwhile handled."""
        self.evaluate("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")
        self.drain()

    def evaluate(self, expression, timeout=GUARD_SECONDS):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout)
        if "exceptionDetails" in result:
            raise Failure(f"evaluation failed: {result['exceptionDetails'].get('text')}: {expression[:80]}")
        return result["result"].get("value")

    def open(self, url, seconds=GUARD_SECONDS):
        self.loaded.clear()
        self.problems.clear()
        self.blocked.clear()
        reply = self.send("Page.navigate", {"url": url})
        if reply.get("errorText"):
            raise Failure(f"{url}: {reply['errorText']}")
        deadline = time.monotonic() + seconds
        while not self.loaded.is_set():
            try:
                event = self.browser.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure(f"{url}: no load event within {seconds} s")
            if event is None:
                raise Failure("chromium ended")
            self.handle(event)
        # The page script marks <html> when it has set everything up and
        # when every picture has loaded or failed.
        ready = ("new Promise((done) => {"
                 " const html = document.documentElement;"
                 " const ready = () => html.dataset.qimReady === 'true' && html.dataset.qimImages === 'done';"
                 " if (ready()) return done(true);"
                 " new MutationObserver((_, observer) => {"
                 "   if (ready()) { observer.disconnect(); done(true); } })"
                 " .observe(html, {attributes: true}); })")
        try:
            self.evaluate(ready, max(1.0, deadline - time.monotonic()))
        except Failure:
            state = self.evaluate("[document.documentElement.dataset.qimReady,"
                                  " document.documentElement.dataset.qimImages]")
            raise Failure(f"{url}: page script not done within {seconds} s (state {state})")
        self.settle()

    def screenshot(self, path, width, full=True, dark=False):
        self.send("Emulation.setEmulatedMedia", {"features": [
            {"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
        metrics = {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 600}
        self.send("Emulation.setDeviceMetricsOverride", metrics)
        self.settle()
        if full:
            # Measured at the new width, where the page may be longer.
            height = int(self.evaluate("document.documentElement.scrollHeight"))
            metrics["height"] = min(max(height, 600), 8000)
            self.send("Emulation.setDeviceMetricsOverride", metrics)
            self.settle()
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        self.send("Emulation.setDeviceMetricsOverride", {
            "width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        self.send("Emulation.setEmulatedMedia", {"features": [
            {"name": "prefers-color-scheme", "value": "light"}]})

    def click(self, selector):
        box = self.evaluate(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
            " if (!e) return null; e.scrollIntoView({block: 'center'});"
            " const r = e.getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2, r.width, r.height]; })()")
        if not box or box[2] == 0 or box[3] == 0:
            raise Failure(f"nothing visible to click at {selector}")
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                   "button": "left", "clickCount": 1})
        self.settle()


# Installed before any script of the page: records every layout shift and,
# for every picture that the page script loads, the size of its box while
# the placeholder stands (data-status "loading", set before the real picture
# is fetched) and once the real picture is in place and decoded
# (data-status "loaded"). Only events decide: the attribute changes and the
# decoding of the image.
WATCH = r"""
(() => {
  const watch = window.__qimWatch = {shifts: [], pictures: [], pending: 0};
  const name = (node) => {
    if (!node || node.nodeType !== 1) return node ? node.nodeName : "?";
    const classes = [...node.classList].join(".");
    return node.tagName.toLowerCase() + (node.id ? "#" + node.id : "") + (classes ? "." + classes : "");
  };
  const size = (element) => {
    const box = element.getBoundingClientRect();
    return [Math.round(box.width * 100) / 100, Math.round(box.height * 100) / 100];
  };
  watch.observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.hadRecentInput) continue;
      watch.shifts.push({value: entry.value, sources: (entry.sources || []).map((source) => ({
        node: name(source.node),
        from: [source.previousRect.x, source.previousRect.y, source.previousRect.width, source.previousRect.height],
        to: [source.currentRect.x, source.currentRect.y, source.currentRect.width, source.currentRect.height]}))});
    }
  });
  watch.observer.observe({type: "layout-shift", buffered: true});
  const records = new Map();
  new MutationObserver((mutations) => {
    for (const mutation of mutations) {
      const box = mutation.target;
      const img = box.matches(".pgl-media.emd-image") ? box.querySelector(":scope > img[data-sources]")
        : box.matches("span.image[data-sources]") ? box.querySelector(":scope > img") : null;
      if (!img) continue;
      let record = records.get(box);
      if (!record) {
        record = {box: name(box), reserved: null, loaded: null, status: ""};
        records.set(box, record);
        watch.pictures.push(record);
      }
      record.status = box.dataset.status;
      if (record.status === "loading" && !record.reserved) record.reserved = size(img);
      if (record.status === "loaded" && !record.loaded) {
        record.src = img.getAttribute("src");
        watch.pending++;
        img.decode().catch(() => null).then(() => {
          record.loaded = size(img);
          watch.pending--;
        });
      }
    }
  }).observe(document, {subtree: true, attributes: true, attributeFilter: ["data-status"]});
})();
"""

# What WATCH saw, once every picture it waits for is decoded.
WATCHED = r"""
new Promise((done) => {
  const watch = window.__qimWatch;
  const finish = () => {
    if (watch.pending > 0) return requestAnimationFrame(finish);
    watch.shifts.push(...watch.observer.takeRecords().filter((e) => !e.hadRecentInput).map((e) => ({value: e.value, sources: []})));
    done({shifts: watch.shifts, pictures: watch.pictures});
  };
  finish();
})
"""

# Everything the page shows, read in one evaluation.
SURVEY = r"""
(() => {
  const all = (s) => [...document.querySelectorAll(s)];
  const decode = (text) => {
    if (!text) return [];
    const json = text.startsWith("[") ? text
      : new TextDecoder().decode(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
    return JSON.parse(json);
  };
  return {
    title: document.title,
    htmlClass: document.documentElement.className,
    lang: document.documentElement.lang,
    headings: all("main .pgl-title").map((h) => ({tag: h.tagName, id: h.id,
      text: h.querySelector(":scope > span")?.textContent ?? ""})),
    toc: all("nav.toc li a").map((a) => a.getAttribute("href")),
    codeBlocks: all(".pgl-code-block").map((b) => ({
      processed: b.dataset.processed,
      type: b.dataset.type,
      declared: Number(b.querySelector(".data li[data-i18n='lines'] .value")?.textContent),
      numbers: [...b.querySelectorAll(":scope > .code > ol.lines > li")].map((li) => li.textContent),
      visible: b.offsetHeight > 0,
    })),
    samples: all(".pgl-code-sample-block").map((s) => ({
      processed: s.dataset.processed,
      tabs: [...s.querySelectorAll(":scope > nav li")].map((li) => li.dataset.selected),
      shown: [...s.querySelectorAll(":scope > .content > .pgl-code-block")].map((p) => p.offsetHeight > 0),
    })),
    images: all(".pgl-media.emd-image").map((box) => {
      const img = box.querySelector(":scope > img[data-sources]");
      return {status: box.dataset.status, src: img?.getAttribute("src"),
        sources: decode(img?.dataset.sources), width: img?.naturalWidth ?? 0,
        shown: (img?.offsetWidth ?? 0) > 0};
    }),
    components: all("span.image[data-sources]").map((box) => ({
      status: box.dataset.status, sources: decode(box.dataset.sources),
      width: box.querySelector("img")?.naturalWidth ?? 0})),
    lists: all(".pgl-list[data-list-unprocessed]").map((l) => ({
      deployed: l.dataset.deployed, unprocessed: l.dataset.listUnprocessed,
      shown: l.offsetHeight > 0, button: !!l.parentElement.querySelector(":scope > .pgl-toggle")})),
    quotes: all(".pgl-quote").map((q) => q.dataset.quoteType || ""),
    tables: all(".pgl-table table").length,
    codeDocs: all("fieldset.pgl-code-doc legend").map((l) => l.textContent),
    includes: all("section[data-include]").map((s) => [s.dataset.path, s.dataset.include]),
    presentations: all(".pgl-presentation-links .pgl-avatars > li").length,
    controls: all("label.pgl-icon").length,
    colours: all(".pgl-color-sample").length,
    menu: all("nav.main-menu a span[data-i18n]").map((s) => s.textContent),
    unprocessedBlocks: all(".pgl[data-menu-processed='false'], .pgl[data-dictionary-processed='false']").length,
    leftovers: (() => {
      // Placeholders of the template that were not filled, outside code.
      const found = document.title.match(/\{[a-z_]+\}/g) || [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) {
        const node = walker.currentNode;
        if (node.parentElement.closest("pre, code, .pgl-excluded")) continue;
        found.push(...(node.textContent.match(/\{\{?[a-z_]+\}\}?/g) || []));
      }
      return found;
    })(),
  };
})()
"""


class Checker:
    def __init__(self):
        self.failures = []
        self.passes = 0

    def expect(self, condition, message):
        if condition:
            self.passes += 1
        else:
            self.failures.append(message)
            print("  FAIL:", message, flush=True)


def check_steady(check, where, watched):
    """Nothing moved while the page loaded, and every picture that loaded
    took exactly the room that was kept for it."""
    moved = sum(shift["value"] for shift in watched["shifts"])
    check.expect(moved == 0, f"{where}: the page moved while it loaded (layout shift {moved:.4f}): "
                 f"{[source for shift in watched['shifts'] for source in shift['sources']][:6]}")
    pictures = [p for p in watched["pictures"] if p["status"] == "loaded"]
    for picture in pictures:
        kept = picture["reserved"]
        if not kept or kept[0] <= 0 or kept[1] <= 0:
            check.expect(False, f"{where}: no room kept for {picture['box']} ({picture.get('src')}) "
                         f"before it loaded: {kept}, then {picture['loaded']}")
            continue
        check.expect(kept == picture["loaded"],
                     f"{where}: {picture['box']} ({picture.get('src')}) took {picture['loaded']} "
                     f"instead of the {kept} kept for it")
    return len(pictures)


# Roles that a screen reader announces by their name: each needs one.
NAMED_ROLES = {"link", "button", "checkbox", "radio", "image", "img", "combobox", "tab", "heading"}


def check_names(check, page, where):
    """Everything a screen reader stops at has a name, as the browser
    computes it (its accessibility tree, not a guess of ours)."""
    nodes = page.send("Accessibility.getFullAXTree")["nodes"]
    unnamed = []
    for node in nodes:
        role = (node.get("role") or {}).get("value")
        if node.get("ignored") or role not in NAMED_ROLES:
            continue
        if not str((node.get("name") or {}).get("value", "")).strip():
            unnamed.append(role)
    check.expect(not unnamed, f"{where}: {len(unnamed)} elements without a name: {sorted(set(unnamed))}")


def check_page(check, page, url, info, expect):
    where = url
    check.expect(info["headings"], f"{where}: no headings")
    ids = [h["id"] for h in info["headings"]]
    check.expect(all(ids), f"{where}: a heading without id: {info['headings']}")
    check.expect(len(ids) == len(set(ids)), f"{where}: heading ids repeat: {ids}")
    for heading in info["headings"]:
        check.expect(heading["text"].strip() != "", f"{where}: empty heading {heading}")
    if len(ids) >= 2:
        check.expect(info["toc"], f"{where}: no table of contents")
    for block in info["codeBlocks"]:
        check.expect(block["processed"] == "true", f"{where}: code block not processed: {block}")
        wanted = [str(n) for n in range(1, block["declared"] + 1)]
        check.expect(block["numbers"] == wanted,
                     f"{where}: code block {block['type']!r} line numbers {block['numbers']} != 1..{block['declared']}")
    for sample in info["samples"]:
        check.expect(sample["processed"] == "true", f"{where}: code sample not processed")
        check.expect(sample["tabs"][:1] == ["true"] and sample["tabs"].count("true") == 1,
                     f"{where}: code sample tabs {sample['tabs']}")
        check.expect(sample["shown"].count(True) == 1, f"{where}: code sample panels shown {sample['shown']}")
    for image in info["images"]:
        check.expect(image["status"] == "loaded", f"{where}: picture not loaded: {image}")
        check.expect(image["sources"] and image["src"] == image["sources"][0],
                     f"{where}: picture shows {image['src']} instead of {image['sources'][:1]}")
        check.expect(image["width"] > 0, f"{where}: picture has no pixels: {image}")
    for component in info["components"]:
        local = [s for s in component["sources"] if not Page.outside(urllib.parse.urljoin(url, s))]
        if local:
            check.expect(component["status"] == "loaded" and component["width"] > 0,
                         f"{where}: component picture not loaded: {component}")
    for lst in info["lists"]:
        check.expect(lst["unprocessed"] == "false" and lst["button"],
                     f"{where}: collapsible list without its button: {lst}")
        check.expect(lst["shown"] == (lst["deployed"] == "true"),
                     f"{where}: collapsible list shown={lst['shown']} with data-deployed={lst['deployed']}")
    check.expect(info["unprocessedBlocks"] == 0, f"{where}: Pergal blocks left unprocessed")
    check.expect(not info["leftovers"], f"{where}: unfilled placeholders {info['leftovers']}")
    check.expect(not page.problems, f"{where}: console or network errors: {page.problems}")
    for key, minimum in expect.items():
        value = info[key]
        count = value if isinstance(value, int) else len(value)
        check.expect(count >= minimum, f"{where}: {key}: {count} < {minimum}")


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=GUARD_SECONDS) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def run(args):
    chromium = args.chromium or shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        raise Skip("chromium is not installed")
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="qim-browser-", dir="/tmp")
    processes = []
    browser = None
    try:
        qim, port = qim_example.start_serving(args.qim, args.example, work, "example",
                                              os.path.join(args.out, "qim.log"), secure=True)
        processes.append(qim)
        base = f"http://localhost:{port}"
        docs = f"http://docs.localhost:{port}"

        check = Checker()
        # The secrets document is never served, however it is asked for.
        for path in ("/Qim.go.secrets.json", "/../Qim.go.secrets.json", "/%2e%2e/Qim.go.secrets.json"):
            status = http_status(f"http://127.0.0.1:{port}{path}")
            check.expect(status == 404, f"GET {path} gave {status}, not 404")

        try:
            browser = Chromium(chromium, os.path.join(work, "profile"),
                               os.path.join(args.out, "chromium.log"))
            version = browser.send("Browser.getVersion", timeout=60)
        except Failure as error:
            if browser and browser.process.poll() is not None:
                raise Skip(f"chromium cannot run here ({error}); see {args.out}/chromium.log")
            raise
        print("browser:", version.get("product"), flush=True)
        page = Page(browser)
        page.send("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})

        pages = [
            ("home", base + "/", {"images": 1, "tables": 1, "lists": 2}),
            ("features", base + "/features.md", {
                "images": 2, "codeBlocks": 3, "samples": 1, "quotes": 8, "tables": 1,
                "codeDocs": 1, "includes": 1, "presentations": 2, "controls": 9, "colours": 2,
                "lists": 2}),
            ("guide", base + "/guide/", {"codeBlocks": 2}),
            ("guide-blocks", base + "/guide/blocks.md", {"quotes": 8, "tables": 1, "lists": 2}),
            ("guide-inline", base + "/guide/inline.md", {"controls": 9, "colours": 3}),
            ("guide-code", base + "/guide/code.md", {"codeBlocks": 10, "samples": 1, "codeDocs": 3}),
            ("guide-media", base + "/guide/media.md", {"images": 3, "includes": 4, "presentations": 2}),
            ("docs-home", docs + "/", {"codeBlocks": 2}),
            ("docs-code", docs + "/code.md", {"codeBlocks": 10}),
        ]
        for name, url, expect in pages:
            print("page:", url, flush=True)
            page.open(url)
            info = page.evaluate(SURVEY)
            check_page(check, page, url, info, expect)
            watched = check_steady(check, url, page.evaluate(WATCHED))
            check_names(check, page, url)
            # The header's logo and every picture of the document were watched.
            check.expect(watched >= len(info["images"]) + 1,
                         f"{url}: {watched} pictures watched while loading, {len(info['images'])} + logo on the page")
            if page.blocked:
                print("  outside addresses kept from the network:", sorted(set(page.blocked)), flush=True)
            page.screenshot(os.path.join(args.out, f"{name}.png"), 1280)
            if name == "features":
                page.screenshot(os.path.join(args.out, f"{name}-dark.png"), 1280, dark=True)
                page.screenshot(os.path.join(args.out, f"{name}-phone.png"), 390)
                # On a phone the page fits the screen's width: no sideways scrolling.
                page.send("Emulation.setDeviceMetricsOverride",
                          {"width": 390, "height": 800, "deviceScaleFactor": 1, "mobile": True})
                page.settle()
                widths = page.evaluate("[document.documentElement.scrollWidth, document.documentElement.clientWidth]")
                check.expect(widths[0] <= widths[1], f"{url}: wider than a phone's screen: {widths}")
                page.send("Emulation.setDeviceMetricsOverride",
                          {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})
            if url.startswith(docs):
                check.expect(info["title"].endswith("Pergal guide") and "docs" in info["htmlClass"].split(),
                             f"{url}: not answered by the docs application: {info['title']!r} {info['htmlClass']!r}")
            else:
                check.expect(info["title"].endswith("Qim example") and "site" in info["htmlClass"].split(),
                             f"{url}: not answered by the site application: {info['title']!r} {info['htmlClass']!r}")

        # The same site over HTTPS, on the example's second listener.
        secure = qim.secure_port
        for url, app in ((f"https://localhost:{secure}/", "Qim example"),
                         (f"https://docs.localhost:{secure}/", "Pergal guide")):
            print("page:", url, flush=True)
            page.open(url)
            info = page.evaluate(SURVEY)
            protocol = page.evaluate("location.protocol")
            check.expect(protocol == "https:", f"{url}: served as {protocol}")
            # The page and everything it pulled came over HTTP/2 (ALPN h2).
            hops = page.evaluate("[...performance.getEntriesByType('navigation'),"
                                 " ...performance.getEntriesByType('resource')]"
                                 ".filter((e) => e.name.startsWith(location.origin))"
                                 ".map((e) => e.nextHopProtocol)")
            check.expect(hops and all(hop == "h2" for hop in hops),
                         f"{url}: protocols of the page and its files: {sorted(set(hops or []))}")
            check.expect(info["title"].endswith(app), f"{url}: title {info['title']!r}")
            check.expect(not page.problems, f"{url}: console or network errors: {page.problems}")
        page.screenshot(os.path.join(args.out, "docs-https.png"), 1280, full=False)

        # On a phone's screen pictures and players are as wide as the text, and
        # the header wraps: the page must not move there either.
        phone = {"width": 390, "height": 800, "deviceScaleFactor": 2, "mobile": True}
        for name, url, _ in pages:
            print("phone:", url, flush=True)
            page.send("Emulation.setDeviceMetricsOverride", phone)
            page.open(url)
            check.expect(not page.problems, f"{url} (phone): console or network errors: {page.problems}")
            check_steady(check, url + " (phone)", page.evaluate(WATCHED))
        page.send("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})

        # A closed list opens on a click and closes on the next one.
        print("click: collapsible list", flush=True)
        page.open(base + "/features.md")
        selector = ".pgl-list[data-deployed='false']"
        list_id = page.evaluate(f"document.querySelector({json.dumps(selector)})?.id ?? null")
        check.expect(list_id, "features: no closed list")
        if list_id:
            shown = f"document.getElementById({json.dumps(list_id)}).offsetHeight > 0"
            check.expect(page.evaluate(shown) is False, "closed list is visible before the click")
            page.click(f"button[aria-controls='{list_id}']")
            check.expect(page.evaluate(f"document.getElementById({json.dumps(list_id)}).dataset.deployed") == "true",
                         "the click did not open the list")
            check.expect(page.evaluate(shown) is True, "the opened list is not visible")
            page.screenshot(os.path.join(args.out, "features-list-open.png"), 1280, full=False)
            page.click(f"button[aria-controls='{list_id}']")
            check.expect(page.evaluate(shown) is False, "a second click did not close the list")

        # The tabs of a code sample switch the panel shown.
        try:
            page.click(".pgl-code-sample-block nav li:nth-child(2)")
            panels = page.evaluate("[...document.querySelectorAll('.pgl-code-sample-block > .content > .pgl-code-block')]"
                                   ".map((p) => p.offsetHeight > 0)")
            check.expect(panels == [False, True], f"code sample tab click shows panels {panels}")
        except Failure as error:
            check.expect(False, f"code sample tabs: {error}")

        # The language chooser translates the labels marked for translation.
        try:
            page.evaluate("(() => { const s = document.getElementById('qim-language');"
                          " s.value = 'spanish'; s.dispatchEvent(new Event('change')); })()")
            spanish = page.evaluate("[document.documentElement.lang,"
                                    " document.querySelector('nav.main-menu a span[data-i18n=\"home\"]').textContent,"
                                    " document.querySelector('.pgl-code-block li[data-i18n=\"lines\"] span[data-i18n]').textContent,"
                                    " document.querySelector('.pgl-code-doc .argument .default_value').textContent,"
                                    " document.querySelector('.license.copyright').textContent.endsWith('Todos los derechos reservados.')]")
            # Labels change; values that carry a translation key (a default value) stay.
            check.expect(spanish == ["es", "Inicio", "Líneas", "0", True], f"Spanish labels: {spanish}")
        except Failure as error:
            check.expect(False, f"language chooser: {error}")
        page.screenshot(os.path.join(args.out, "features-spanish.png"), 1280, full=False)
        page.settle()
        check.expect(not page.problems, f"errors after the clicks: {page.problems}")

        print(f"{check.passes} checks passed, {len(check.failures)} failed; screenshots in {args.out}")
        return 1 if check.failures else 0
    finally:
        if browser:
            browser.close()
        for process in processes:
            qim_example.stop(process)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qim", required=True, help="the qim program to test")
    parser.add_argument("--example", required=True, help="the example site folder")
    parser.add_argument("--out", required=True, help="folder for screenshots and logs")
    parser.add_argument("--chromium", help="the chromium program (default: from PATH)")
    args = parser.parse_args()
    try:
        return run(args)
    except Skip as reason:
        print("SKIPPED:", reason)
        return SKIP
    except Failure as error:
        print("FAILED:", error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
