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
~/.pki/nssdb (its key private), and the app's desktop entry as the handler of its URL scheme; the
terminal: one line on the first run of what it trusted and how to undo it, a second start that
fits on one screen, one line at the end of what it stopped. Then `scripts/demo --reset` removes the
provider's state, and `scripts/local-ca --uninstall` takes the CA out of both stores, leaves no
dangling link in /etc/ssl/certs and deletes the key.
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
    # The app ended as when its window is closed: its callback socket and lock file are gone.
    runtime = Path(os.environ["XDG_RUNTIME_DIR"])
    left = [p.name for p in runtime.glob(f"{APP_ID}.*") if p.suffix in (".socket", ".lock")]
    if left:
        fail(f"the app left {left} in $XDG_RUNTIME_DIR")


def check_desktop(state):
    home = Path(os.environ["HOME"])
    for path, mode in ((state / "ca", 0o700), (state / "ca/rootCA-key.pem", 0o600)):
        if path.stat().st_mode & 0o777 != mode:
            fail(f"{path} has mode {path.stat().st_mode & 0o777:o}, not {mode:o}")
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


SCREEN_LINES = 24


def terminal_since(log, start):
    """The demo's terminal output written to `log` after offset `start`, line by line."""
    log.flush()
    log.seek(start)
    text = log.read()
    log.seek(0, os.SEEK_END)
    return text.splitlines()


def check_terminal(first, second):
    """The first start says what it trusted and how to undo it; the second fits on one screen;
    both end with one line of what the demo stopped."""
    trusted = [line for line in first if "trusted the demo's CA" in line]
    if len(trusted) != 1 or "scripts/local-ca --uninstall" not in trusted[0]:
        fail("the first start does not say in one line what it trusted and how to undo it:\n" + "\n".join(first))
    for name, lines in (("first", first), ("second", second)):
        if not lines or not lines[-1].startswith("demo: ") or " stopped " not in f" {lines[-1]}" or "the provider" not in lines[-1]:
            fail(f"the {name} start does not end with the line of what it stopped:\n" + "\n".join(lines))
        if any("update available" in line.lower() or line.startswith("[") for line in lines):
            fail(f"npm's notices or the build's steps reach the terminal on the {name} start:\n" + "\n".join(lines))
    if len(second) > SCREEN_LINES:
        fail(f"the second start takes {len(second)} lines:\n" + "\n".join(second))
    for name, lines in (("first", first), ("second", second)):
        print(f"  the terminal of the {name} start:\n" + "\n".join(f"    | {line}" for line in lines))


def check_reset_and_uninstall(state):
    home = Path(os.environ["HOME"])
    provider_state = state / "provider"
    for path, mode in [(provider_state, 0o700)] + [(p, 0o600) for p in provider_state.iterdir()]:
        if path.stat().st_mode & 0o777 != mode:
            fail(f"{path} has mode {path.stat().st_mode & 0o777:o}, not {mode:o}")
    reset = subprocess.run([str(SOURCE / "scripts/demo"), "--reset"], capture_output=True, text=True, timeout=60)
    if reset.returncode != 0 or f"removed the provider's state {provider_state}" not in reset.stderr or provider_state.exists():
        fail(f"scripts/demo --reset (exit {reset.returncode}) left {provider_state}:\n{reset.stderr}")
    print("  " + reset.stderr.strip())

    ca = (state / "ca/rootCA.pem").read_text().strip()
    uninstall = subprocess.run([str(SOURCE / "scripts/local-ca"), "--uninstall"], capture_output=True, text=True, timeout=120)
    if uninstall.returncode != 0:
        fail(f"scripts/local-ca --uninstall ended with {uninstall.returncode}:\n{uninstall.stderr}")
    if any(ca in p.read_text() for p in Path("/usr/local/share/ca-certificates").glob("*.crt")):
        fail("the CA is still in the system store")
    if ca.splitlines()[1] in Path("/etc/ssl/certs/ca-certificates.crt").read_text():
        fail("the CA is still in the system store's bundle")
    nss = subprocess.run(["certutil", "-L", "-d", f"sql:{home}/.pki/nssdb"], capture_output=True, text=True).stdout
    if "mkcert" in nss:
        fail(f"the CA is still in ~/.pki/nssdb:\n{nss}")
    dangling = [p.name for p in Path("/etc/ssl/certs").iterdir() if p.is_symlink() and not p.exists()]
    if dangling:
        fail(f"dangling links in /etc/ssl/certs: {dangling}")
    if (state / "ca/rootCA-key.pem").exists() or (state / "ca").exists():
        fail("the CA's key is still there")
    print("  scripts/local-ca --uninstall:\n" + "\n".join(f"    | {line}" for line in uninstall.stderr.splitlines()))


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
        run_start = 0
        provider, app = wait_until_up(demo, screen, state, started)
        check_desktop(state)
        second = subprocess.run([str(SOURCE / "scripts/demo")], capture_output=True, text=True, timeout=600,
                                env=dict(os.environ, TARVOID_DEMO_BUILD_DIR=str(build)))
        if second.returncode != 1 or "already runs on https://localhost:8443" not in second.stderr:
            fail(f"a second demo said (exit {second.returncode}):\n{second.stderr}")
        print("  a second demo: " + " ".join(line[6:] for line in second.stderr.splitlines() if line.startswith("demo: ")))
        os.kill(app, signal.SIGTERM)
        wait_until_down(demo, provider, app, 0)  # the app's status: it ends on SIGTERM as when closed
        terminals = [terminal_since(log, run_start)]

        for run, (what, send, status) in enumerate((
                ("Ctrl-C", lambda d: os.killpg(d.pid, signal.SIGINT), 130),
                ("SIGTERM to the demo", lambda d: d.send_signal(signal.SIGTERM), 143)), start=2):
            print(f"run {run}: {what}")
            started = time.monotonic()
            run_start = log.tell()
            demo = start_demo(build, log)
            provider, app = wait_until_up(demo, screen, state, started)
            send(demo)
            wait_until_down(demo, provider, app, status)
            terminals.append(terminal_since(log, run_start))
        demo = None
        check_terminal(terminals[0], terminals[1])
        print("after the runs: --reset and the CA taken back")
        check_reset_and_uninstall(state)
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
