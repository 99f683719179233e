#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks scripts/demo as far as it goes without a desktop and a person.

    tests/demo/check_demo.py [--build DIR]

It takes the demo's own port 8443 (skipped, status 77, while something else holds it, such as a
developer's running demo), builds the demo's app (build/demo unless --build; CTest's
demo_script_check builds into its own folder) and runs scripts/setup. It runs
itself again inside tests/support/isolated --keyring --display (a throwaway HOME, session bus,
keyring and Xvfb) and a private mount namespace in which the system trust store
(/etc/ssl/certs, /usr/local/share/ca-certificates) is a copy, so that the demo's
`mkcert -install` changes that copy and not the machine's store. Needs root or user namespaces.

Three runs of the demo, each until the provider answers on https://localhost:8443 with the
local CA's certificate and the app's window is up and finds the provider online:
 1. a second demo started meanwhile says that a provider of ours holds the port; then the app
    quits (SIGTERM), and the demo ends and stops its provider;
 2. Ctrl-C (SIGINT to the demo's process group, as a terminal sends it) ends app and provider;
 3. SIGTERM to the demo script ends app and provider.
It also checks what the demo leaves for the desktop: the CA in the system store and in
~/.pki/nssdb, and the app's desktop entry as the handler of its URL scheme.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from e2e_support import Screen, fail, namespace_command, wait_for  # noqa: E402

ISSUER = "https://localhost:8443"
APP_ID = "com.tarvoid.demo"
TRUST_DIRS = ("/etc/ssl/certs", "/usr/local/share/ca-certificates")


def port_holder():
    """The pid listening on 8443, or None."""
    out = subprocess.run(["ss", "-Hltnp", "sport = :8443"], capture_output=True, text=True).stdout
    for part in out.split("pid=")[1:]:
        return int(part.split(",")[0])
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes only once reaped; /proc tells.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except FileNotFoundError:
        return False


def discovery(ca=None):
    """The discovery document's issuer over TLS, trusting `ca` or the system store."""
    command = ["curl", "-fsS", "--max-time", "5", f"{ISSUER}/.well-known/openid-configuration"]
    if ca:
        command[1:1] = ["--cacert", str(ca)]
    result = subprocess.run(command, capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else None


def start_demo(build, log, options=(), env=None):
    env = dict(env or os.environ, TARVOID_DEMO_BUILD_DIR=str(build), QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    env.pop("QT_QPA_PLATFORM", None)
    # Its own process group, as a terminal's foreground job: Ctrl-C goes to the whole group.
    return subprocess.Popen([str(SOURCE / "scripts/demo"), *options], env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)


def wait_until_up(demo, screen, state, started):
    wait_for("the demo's provider on 8443",
             lambda: demo.poll() is not None or discovery(state / "ca/rootCA.pem"), timeout=900, interval=0.5)
    if demo.poll() is not None:
        fail(f"the demo ended with {demo.returncode} before its provider answered")
    provider = port_holder()
    wait_for("the app's window", lambda: screen.window() or demo.poll() is not None, timeout=60)
    badge = wait_for("the app's probe to end", lambda: next(
        (n for n in screen.texts() if n and (n.startswith("在线 · ") or n == "离线")), None), timeout=60)
    if not badge.startswith("在线"):
        fail(f"the app does not reach the provider: {badge}")
    app = screen.app().get_process_id()
    print(f"  up after {time.monotonic() - started:.1f} s: provider pid {provider}, app pid {app}, badge {badge}")
    return provider, app


def wait_until_down(demo, provider, app, expected_status):
    status = demo.wait(30)
    if status != expected_status:
        fail(f"the demo ended with {status}, not {expected_status}")
    for name, pid in (("provider", provider), ("app", app)):
        if alive(pid):
            fail(f"the {name} (pid {pid}) still runs after the demo ended")
    if port_holder() is not None:
        fail("port 8443 is still taken after the demo ended")


def check_desktop(state):
    home = Path(os.environ["HOME"])
    ca = (state / "ca/rootCA.pem").read_text().strip()
    if not any(ca in p.read_text() for p in Path("/usr/local/share/ca-certificates").glob("*.crt")):
        fail("mkcert -install did not add the CA to the system store")
    if not discovery():
        fail("the system store does not make the provider's certificate trusted")
    nss = subprocess.run(["certutil", "-L", "-d", f"sql:{home}/.pki/nssdb"], capture_output=True, text=True).stdout
    if "mkcert" not in nss:
        fail(f"the CA is not in ~/.pki/nssdb:\n{nss}")
    entry = Path(os.environ["XDG_DATA_HOME"]) / "applications" / f"{APP_ID}.desktop"
    if not entry.exists() or "%u" not in entry.read_text():
        fail(f"no desktop entry at {entry}")
    handler = subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{APP_ID}"],
                             capture_output=True, text=True).stdout.strip()
    if handler != f"{APP_ID}.desktop":
        fail(f"the handler of {APP_ID}: is {handler!r}")
    print(f"  desktop: CA in the system store and ~/.pki/nssdb; {entry.name} handles {APP_ID}:")


# sudo in a user namespace, where the real one cannot run (it is not set-user-ID there): what
# mkcert -install changes with it is the namespace's copy of the trust store, which is ours. Its
# PATH is sudo's secure_path on Debian.
NAMESPACE_SUDO = """#!/bin/sh
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
while [ $# -gt 0 ]; do
  case "$1" in --) shift; break ;; -*) shift ;; *) break ;; esac
done
exec "$@"
"""


def private_trust_store(work):
    """Copies of the system trust store bound over the real folders in this mount namespace;
    when not root (a user namespace), a sudo that runs the command as it is first on PATH."""
    for index, folder in enumerate(TRUST_DIRS):
        copy = work / f"trust-{index}"
        shutil.copytree(folder, copy, symlinks=True)
        subprocess.run(["mount", "--bind", str(copy), folder], check=True)
    if os.geteuid() != 0:
        bin_dir = work / "namespace-bin"
        bin_dir.mkdir()
        (bin_dir / "sudo").write_text(NAMESPACE_SUDO)
        (bin_dir / "sudo").chmod(0o755)
        os.environ["PATH"] = f"{bin_dir}:{os.environ['PATH']}"


def inside(build, work):
    private_trust_store(work)
    state = Path(os.environ["HOME"]) / ".local/state/tarvoid-demo"
    log = open(work / "demo.log", "w+")
    screen = Screen("TarvoIDDemo")
    demo = None
    try:
        print("run 1: the app quits")
        started = time.monotonic()
        demo = start_demo(build, log)
        provider, app = wait_until_up(demo, screen, state, started)
        check_desktop(state)
        second = subprocess.run([str(SOURCE / "scripts/demo")], capture_output=True, text=True, timeout=600,
                                env=dict(os.environ, TARVOID_DEMO_BUILD_DIR=str(build)))
        if second.returncode != 1 or "already runs on https://localhost:8443" not in second.stderr:
            fail(f"a second demo said (exit {second.returncode}):\n{second.stderr}")
        print("  a second demo: " + " ".join(line[6:] for line in second.stderr.splitlines() if line.startswith("demo: ")))
        os.kill(app, signal.SIGTERM)
        wait_until_down(demo, provider, app, 143)  # the app's status: killed by SIGTERM

        for run, (what, send, status) in enumerate((
                ("Ctrl-C", lambda d: os.killpg(d.pid, signal.SIGINT), 130),
                ("SIGTERM to the demo", lambda d: d.send_signal(signal.SIGTERM), 143)), start=2):
            print(f"run {run}: {what}")
            started = time.monotonic()
            demo = start_demo(build, log)
            provider, app = wait_until_up(demo, screen, state, started)
            send(demo)
            wait_until_down(demo, provider, app, status)
        demo = None
        print("PASS")
    finally:
        end_demo(demo, log, failed=sys.exc_info()[0] is not None)


def end_demo(demo, log, failed):
    """After a check: ends the demo if the check left it running, and prints its log when the
    check failed."""
    if demo is not None and demo.poll() is None:
        os.killpg(demo.pid, signal.SIGTERM)
        demo.wait(30)
    if failed:
        log.seek(0)
        print(f"--- demo.log\n{log.read()}", file=sys.stderr)


def main(script, inside, doc):
    """Runs `inside(build, work)` in the throwaway session and mount namespace, from `script`."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--build", default=str(SOURCE / "build/demo"))
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        work = Path(os.environ["TARVOID_TEST_HOME"]) / "demo-check"
        work.mkdir()
        inside(Path(args.build), work)
        return
    if port_holder() is not None:
        print("skip: port 8443 is taken (a demo running?); this check needs it")
        sys.exit(77)
    command = [str(SOURCE / "tests/support/isolated"), "--keyring", "--display", "--",
               *namespace_command(), "--", sys.executable, script, "--build", args.build, "--inside"]
    sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main(__file__, inside, __doc__)
