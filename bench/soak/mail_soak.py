#!/usr/bin/python3
"""A soak of the real program while mail arrives: memory of each process, sampled, over a bounded run.

The program (`morvane`, engine backend, push on as it always is) runs under Xvfb on a fresh data
folder with one ActiveSync account on the SOGo harness (tests/integration/sogo-harness), driven
through WebKitWebDriver in automation mode, as the live suite drives it: the account is added
through the Settings form and the program shows its inbox. Then a message is handed to the
harness's LMTP every --interval seconds, and every --sample seconds one line is appended to
DIR/samples.tsv: the seconds since the first message, the messages sent, the list's row count
(its aria-setsize), the rows drawn, the main page's element and frame counts, the console errors
the page recorded, then the RSS, PSS and anonymous memory (KiB, /proc/PID/smaps_rollup), threads
and open descriptors of the program and of each of its WebKitWebProcess and WebKitNetworkProcess
children.

  mail_soak.py --harness DIR --out DIR [--minutes 60] [--interval 4] [--sample 30]
               [--binary PATH] [--max-messages N] [--user alice|bob|bench] [--open-first]
               [--senders N]
  mail_soak.py table DIR/samples.tsv [EVERY]
                   prints the samples (every EVERY-th one and the last) as a Markdown table in MiB

--open-first clicks the list's first row once it shows, so that a message stays open in the
reading pane (the list's rows move under it as mail arrives).
--senders is how many sender addresses the messages take in turn (0: a new one for each).
--user is the harness's account the mail goes to (runs side by side each take their own).
--harness is a running harness's folder (its ports.env); the script neither starts nor stops it.
Loopback only; everything it starts (the driver, the program, the display) ends when it ends,
after --minutes (at most 240) or --max-messages messages, whichever comes first, or on SIGTERM/SIGINT.
The run re-executes itself under xvfb-run and dbus-run-session first.
"""

import argparse
import json
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "..", "build", "debug", "bin", "morvane")


def read_env(path):
    out = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            if k:
                out[k] = v
    return out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Driver:
    """The few WebDriver calls the soak needs, on a loopback port."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        prefix = "" if self.session is None or path in ("/session", "/status") else "/session/" + self.session
        req = urllib.request.Request(self.base + prefix + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s %s: %s" % (method, path, e.read()[:400])) from None

    def run(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait(self, condition, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                if self.run("return !!(%s);" % condition):
                    return True
            except RuntimeError:
                pass
            time.sleep(0.5)
        return False

    def element(self, expr):
        v = self.run("return %s;" % expr)
        if not isinstance(v, dict) or ELEMENT not in v:
            raise RuntimeError("no element " + expr)
        return v[ELEMENT]

    def type(self, expr, text):
        self.call("POST", "/element/%s/value" % self.element(expr), {"text": text})

    def click(self, expr):
        self.call("POST", "/element/%s/click" % self.element(expr), {})


def processes(binary, marker):
    """The program's pid (the one with `marker` in its environment) and its WebKit children."""
    main = None
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % pid) != binary:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    main = pid
        except OSError:
            continue
    kids = []
    if main:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = stat[stat.rindex(")") + 2:].split()[1]
            if ppid == main and name.startswith("WebKit"):
                kids.append((pid, name))
    return main, sorted(kids, key=lambda k: int(k[0]))


def figures(pid):
    """RSS, PSS and anonymous memory in KiB, threads and open descriptors of a process; -1 each
    for one that has gone. The anonymous memory (the heaps) is the steadiest of the three: PSS
    moves with the other processes that share the libraries, RSS with the file pages the kernel
    keeps or drops."""
    got = {}
    try:
        with open("/proc/%s/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Rss", "Pss", "Anonymous"):
                    got[key] = int(rest.split()[0])
        got["threads"] = len(os.listdir("/proc/%s/task" % pid))
        got["fds"] = len(os.listdir("/proc/%s/fd" % pid))
    except OSError:
        pass
    return tuple(got.get(k, -1) for k in ("Rss", "Pss", "Anonymous", "threads", "fds"))


LIST_STATE = """
const list = document.querySelector('[role=listbox][aria-label=Messages]');
const row = list && list.querySelector('[role=option]');
return {rows: row ? Number(row.getAttribute('aria-setsize')) : 0,
        drawn: list ? list.querySelectorAll('[role=option]').length : 0,
        elements: document.getElementsByTagName('*').length,
        frames: document.querySelectorAll('iframe').length,
        errors: window.__morvaneE2E ? window.__morvaneE2E.errors.length : -1};
"""


def message(n, user, run, senders):
    """The n-th message of the run `run` for `user`, from one of `senders` addresses in turn."""
    return ("From: Soak Sender <sender%d@example.org>\r\nTo: %s@example.test\r\n"
            "Subject: Soak message %d\r\nMessage-ID: <soak-%d-%d@example.org>\r\n"
            "Date: %s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "Message %d of the soak.\r\n" % (n % senders if senders else n, user, n, run, n,
                                                 time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()), n))


def table(path, every):
    """samples.tsv as a Markdown table, every `every`-th sample and the last, in minutes and MiB."""
    lines = [l.rstrip("\n").split("\t") for l in open(path) if not l.startswith("#")]
    print("| min | sent | rows | morvane RSS/PSS/anon | WebKitWebProcess RSS/PSS/anon | WebKitNetworkProcess RSS/PSS/anon |")
    print("|---|---|---|---|---|---|")
    for i, f in enumerate(lines):
        if i % every and i != len(lines) - 1:
            continue
        mib = {}
        for fig in f[7:]:
            name, _, values = fig.partition("=")
            mib.setdefault(name.split(":")[0][:10], "/".join("%.0f" % (int(v) / 1024) for v in values.split("/")[:3]))
        print("| %.1f | %s | %s | %s | %s | %s |" % (int(f[0]) / 60, f[1], f[2], mib.get("morvane"),
                                                      mib.get("WebKitWebP"), mib.get("WebKitNetw")))


def main():
    if sys.argv[1:2] == ["table"]:
        return table(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--harness", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--interval", type=float, default=4)
    ap.add_argument("--sample", type=float, default=30)
    ap.add_argument("--max-messages", type=int, default=2000)
    ap.add_argument("--binary", default=DEFAULT_BINARY)
    ap.add_argument("--user", default="alice", choices=["alice", "bob", "bench"])
    ap.add_argument("--open-first", action="store_true")
    ap.add_argument("--senders", type=int, default=7)
    a = ap.parse_args()
    a.binary = os.path.realpath(a.binary)
    a.minutes = min(a.minutes, 240)

    if not os.environ.get("MORVANE_SOAK_DISPLAY"):
        os.environ["MORVANE_SOAK_DISPLAY"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1200x24 -nolisten tcp",
                               "dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    ports = read_env(os.path.join(a.harness, "ports.env"))
    os.makedirs(a.out, exist_ok=True)
    home = tempfile.mkdtemp(prefix="morvane-soak-")
    run_dir = os.path.join(home, "run")
    os.makedirs(run_dir, mode=0o700)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MORVANE_", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"))}
    env.update({"MORVANE_E2E": "1", "MORVANE_SECRETS": "memory", "MORVANE_EXTRA_CA": ports["CA_FILE"],
                "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "GTK_THEME": "Adwaita",
                "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "XDG_DATA_HOME": home,
                "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_RUNTIME_DIR": run_dir})
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    marker = "XDG_DATA_HOME=" + home

    port = free_port()
    log = open(os.path.join(a.out, "program-stderr.txt"), "ab")
    driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env, stdout=log, stderr=log)
    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    signal.signal(signal.SIGINT, lambda *_: stop.update(now=True))
    wd = Driver(port)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                wd.call("GET", "/status", timeout=2)
                break
            except Exception:
                if time.monotonic() > deadline:
                    raise SystemExit("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": a.binary, "args": ["--automation"]}}}}
        wd.session = wd.call("POST", "/session", caps)["sessionId"]
        if not wd.wait("document.readyState === 'complete' && window.morvaneBridge && "
                       "document.querySelector('button[aria-label=Settings]')", 90):
            raise SystemExit("the program's window did not come up")

        # The account, added as a user adds it.
        url = "https://127.0.0.1:%s/Microsoft-Server-ActiveSync" % ports["HTTPS_PORT"]
        wd.click("document.querySelector('button[aria-label=Settings]')")
        wd.wait("document.querySelector('[role=dialog][aria-label=Settings]')", 15)
        wd.click("[...document.querySelectorAll('[role=dialog] [role=tab]')].find((t) => t.textContent === 'Accounts')")
        wd.wait("document.querySelector('form.mv-add-account input[type=email]')", 15)
        wd.type("document.querySelector('form.mv-add-account input[type=email]')", a.user + "@example.test")
        wd.type("document.querySelector('form.mv-add-account input[type=password]')", a.user + "-pw")
        wd.type("document.querySelector(\"form.mv-add-account input[placeholder='mail.example.com']\")", url)
        wd.type("[...document.querySelectorAll('form.mv-add-account label')].find((l) => l.textContent.startsWith('Login name'))?.control", a.user)
        wd.click("document.querySelector('form.mv-add-account button[type=submit]')")
        if not wd.wait("!document.querySelector('[role=dialog][aria-label=Settings]') || "
                       "[...document.querySelectorAll('ul.mv-accounts li')].some((l) => l.textContent.includes('@example.test'))", 120):
            raise SystemExit("the account was not added")
        if wd.run("return !!document.querySelector('[role=dialog][aria-label=Settings]');"):
            wd.click("document.querySelector('[role=dialog][aria-label=Settings] button.mv-dialog-close')")
        inbox = ("[...document.querySelectorAll('nav.mv-folder-pane [role=treeitem][data-folder]')].find((e) => "
                 "/^inbox$/i.test(e.querySelector('.mv-row-name')?.textContent ?? ''))?.querySelector('[data-row]')")
        if not wd.wait(inbox, 90):
            raise SystemExit("no inbox in the folder tree")
        if not wd.wait("document.querySelector('[role=listbox][aria-label=Messages]')", 20):
            wd.click(inbox)
        first_row = "document.querySelector('[role=listbox][aria-label=Messages] [role=option] .mv-msg-subject')"
        opened = not a.open_first

        samples = open(os.path.join(a.out, "samples.tsv"), "a")
        started = time.monotonic()
        stamp = int(time.time())
        sent = 0
        next_mail = started
        next_sample = started
        header_done = False
        end = started + a.minutes * 60
        while not stop["now"] and time.monotonic() < end:
            now = time.monotonic()
            if now >= next_mail and sent < a.max_messages:
                try:
                    with smtplib.LMTP("127.0.0.1", int(ports["LMTP_PORT"]), timeout=30) as s:
                        s.sendmail("sender@example.org", [a.user + "@example.test"], message(sent, a.user, stamp, a.senders).encode())
                    sent += 1
                except (OSError, smtplib.SMTPException) as e:
                    print("delivery failed: %s" % e, file=sys.stderr)
                next_mail += a.interval
            if not opened and wd.run("return !!(%s);" % first_row):
                wd.click(first_row)
                opened = True
            if now >= next_sample:
                main_pid, kids = processes(a.binary, marker)
                if main_pid is None:
                    print("the program has gone", file=sys.stderr)
                    break
                try:
                    state = wd.run(LIST_STATE)
                except RuntimeError as e:
                    state = {"rows": -1, "drawn": -1, "elements": -1, "frames": -1, "errors": -1}
                    print("list state: %s" % e, file=sys.stderr)
                procs = [(main_pid, "morvane")] + kids
                if not header_done:
                    samples.write("# t_s\tsent\trows\tdrawn\telements\tframes\terrors\t"
                                  "then per process: name:pid=rss/pss/anonymous (KiB)/threads/fds\n")
                    header_done = True
                each = ["%s:%s=%d/%d/%d/%d/%d" % ((n, p) + figures(p)) for p, n in procs]
                samples.write("\t".join(str(v) for v in [int(now - started), sent, state["rows"], state["drawn"],
                                                        state["elements"], state["frames"], state["errors"]] + each) + "\n")
                samples.flush()
                next_sample += a.sample
            time.sleep(max(0.05, min(next_mail if sent < a.max_messages else end, next_sample) - time.monotonic()))
    finally:
        try:
            if wd.session:
                wd.call("DELETE", "", timeout=20)
        except Exception:
            pass
        driver.terminate()
        try:
            driver.wait(20)
        except subprocess.TimeoutExpired:
            driver.kill()
        main_pid, _ = processes(a.binary, marker)
        if main_pid:
            os.kill(int(main_pid), signal.SIGTERM)
            for _ in range(100):
                if processes(a.binary, marker)[0] is None:
                    break
                time.sleep(0.2)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
