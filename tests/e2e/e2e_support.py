# SPDX-License-Identifier: MIT
"""What the end-to-end tests of the real app share: waiting, the app's screen over AT-SPI, the
session in the secret store, the local provider on the test port, and the private view of the
system's certificate store that lets the app trust the local CA.

A test script builds its argument parser and hands it, with its run(args, work, state)
function, to main_with_local_ca(); run() is called inside a mount namespace whose
/etc/ssl/certs also holds the local CA, and returns the exit status (0 passed, SKIP skipped).
"""

import argparse
import json
import os
import shutil
import ssl
import subprocess
import sys
import time
import urllib.request
import warnings
from pathlib import Path
from urllib.parse import urlsplit

SKIP = 77
TEST_PORT = 18443


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, timeout=30.0, interval=0.1, or_none=False):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            if or_none:
                return None
            fail(f"timed out waiting for {what}")
        time.sleep(interval)


# --- the private certificate store --------------------------------------------------------

def private_cert_store(ca_pem, folder, source="/etc/ssl/certs"):
    """A copy of /etc/ssl/certs (links and hash links) plus the local CA under its hash, at the
    first index no entry takes. The copy leaves out dangling links (`mkcert -uninstall` leaves
    its hash link behind): OpenSSL stops looking at a subject hash's first index it cannot open."""
    shutil.copytree(source, folder, symlinks=True)
    for entry in folder.iterdir():
        if entry.is_symlink() and not entry.exists():
            entry.unlink()
    shutil.copy(ca_pem, folder / "tarvoid-test-ca.pem")
    subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(ca_pem)],
                                  check=True, capture_output=True, text=True).stdout.strip()
    index = 0
    while os.path.lexists(folder / f"{subject_hash}.{index}"):
        index += 1
    (folder / f"{subject_hash}.{index}").symlink_to("tarvoid-test-ca.pem")


def namespace_command():
    if os.geteuid() == 0:
        return ["unshare", "--mount", "--propagation", "private"]
    # A user namespace that keeps our own uid (so D-Bus and the keyring still know us), with
    # the capabilities it grants kept across exec for the one mount.
    return ["unshare", "--user", "--map-current-user", "--keep-caps", "--mount", "--propagation", "private"]


def app_arguments(description):
    """The arguments every end-to-end script takes; add your own before main_with_local_ca()."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--app", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--issuer", required=True)
    parser.add_argument("--app-id", required=True)
    return parser


def main_with_local_ca(parser, run, tools=(), local_provider=True):
    """Makes the local CA in the test's home, and runs run(args, work, state) in a mount
    namespace whose /etc/ssl/certs holds it too; exits with run()'s status. Skips (SKIP) when a
    tool is missing, and says which; fails when the build talks to another issuer than the test
    provider's (unless the test brings a provider of its own: local_provider=False) or no mount
    namespace can be made."""
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()

    root = Path(os.environ.get("TARVOID_TEST_HOME") or fail("run this under tests/support/isolated"))
    work = root / "e2e"
    state = root / "state"

    if args.inside:
        # In the mount namespace: the private certificate store over the system's, and the
        # Debian installer's hosts file (localhost on 127.0.0.1 and ::1), as a real machine has.
        subprocess.run(["mount", "--bind", args.inside, "/etc/ssl/certs"], check=True)
        subprocess.run(["mount", "--bind", str(Path(__file__).resolve().parent.parent / "support/installer-hosts"),
                        "/etc/hosts"], check=True)
        try:
            status = run(args, work, state)
        except SystemExit:
            raise
        except BaseException as error:
            fail(f"{type(error).__name__}: {error}")
        if status == 0:
            print("PASS")
        sys.exit(status)

    issuer = urlsplit(args.issuer)
    if local_provider and (issuer.hostname != "localhost" or issuer.port != TEST_PORT):
        fail(f"this build's issuer is {args.issuer}, but the test provider runs on https://localhost:{TEST_PORT}: "
             "test a build configured as scripts/test configures it")
    for tool in ("unshare", "mount", "openssl", "secret-tool", *tools):
        if shutil.which(tool) is None:
            print(f"skip: {tool} is not installed")
            sys.exit(SKIP)
    probe = subprocess.run(namespace_command() + ["--", "mount", "--bind", "/etc/ssl/certs", "/etc/ssl/certs"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        fail("unshare cannot make a private mount namespace for the certificate store (run as root, or "
             f"allow unprivileged user namespaces): {probe.stderr.strip()}")

    work.mkdir()
    subprocess.run([str(Path(args.source) / "scripts/local-ca")], check=True, capture_output=True,
                   env=dict(os.environ, TARVOID_STATE_DIR=str(state)))
    certs = root / "certs"
    private_cert_store(state / "ca/rootCA.pem", certs)
    script = sys.argv[0]
    inside = subprocess.run(namespace_command() + ["--", sys.executable, script, *sys.argv[1:], "--inside", str(certs)])
    sys.exit(inside.returncode)


def print_logs(work, names):
    for name in names:
        if (work / name).exists():
            print(f"--- {name}\n{(work / name).read_text(errors='replace')}", file=sys.stderr)


# --- the app under test --------------------------------------------------------------------

def start_app(app, env, work):
    """The app, started with `env`, its output in app.log of the work folder."""
    return subprocess.Popen([app], env=env, stdout=open(work / "app.log", "w"), stderr=subprocess.STDOUT)


def check_app_runs(app):
    """Fails when the app has exited: a journey ends with the app still running."""
    if app.poll() is not None:
        fail(f"the app exited with {app.returncode}")


def stop_app(app):
    """Ends the app, if it was started and still runs."""
    if app is not None and app.poll() is None:
        app.terminate()
        app.wait(10)


# --- the local provider -------------------------------------------------------------------

def start_provider(args, work, state, login, issuer=None, test_endpoints=False):
    """The local provider with the given login page (simple or passkey), at the build's issuer
    on the test port unless another issuer is given, with its /test/ endpoints when asked.
    Another test suite on this machine (outside this CTest run's lock) may hold the port for a
    while: wait for it."""
    source = Path(args.source)
    issuer = issuer or args.issuer
    port = urlsplit(issuer).port
    deadline = time.monotonic() + 60
    while True:
        provider = subprocess.Popen(
            [str(source / "scripts/node"), str(source / "provider/server.mjs"), "--port", str(port), "--issuer", issuer,
             "--app-id", args.app_id, "--tls-dir", str(state / "tls"), "--login", login]
            + (["--test-endpoints"] if test_endpoints else []),
            stdout=subprocess.PIPE, stderr=open(work / "provider.log", "w"), text=True)
        if provider.stdout.readline().startswith("tarvoid-provider ready "):
            return provider
        provider.wait(10)
        log = (work / "provider.log").read_text()
        if "already in use" not in log or time.monotonic() > deadline:
            fail(f"the provider did not start:\n{log}")
        time.sleep(1)


def write_client_conf(app_id, issuer=None, portal=None, **keys):
    """Points the app at another provider or client: $XDG_CONFIG_HOME/<app id>/client.conf with
    the keys given (issuer, portal, client_id, scopes, redirect, loopback_port); the others keep
    the build's values."""
    folder = Path(os.environ["XDG_CONFIG_HOME"]) / app_id
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "client.conf"
    lines = [f"# written by {Path(sys.argv[0]).name}"]
    for key, value in (("issuer", issuer), ("portal", portal), *keys.items()):
        if value is not None:
            lines.append(f"{key} = {value}")
    path.write_text("\n".join(lines) + "\n")
    return path


def provider_requests(issuer, ca_pem):
    """The OpenID requests the local provider saw (GET /test/requests, --test-endpoints)."""
    context = ssl.create_default_context(cafile=str(ca_pem))
    base = issuer.rstrip("/")
    with urllib.request.urlopen(f"{base}/test/requests", context=context, timeout=10) as answer:
        return json.load(answer)["requests"]


# --- accessibility ------------------------------------------------------------------------

class Screen:
    """The app's windows as the accessibility bus shows them."""

    def __init__(self, app_name):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi
        self.app_name = app_name

    def app(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            if child is not None and child.get_name() == self.app_name:
                return child
        return None

    def nodes(self):
        app = self.app()
        if app is None:
            return
        stack = [app]
        while stack:
            node = stack.pop()
            yield node
            try:
                count = node.get_child_count()
            except Exception:
                continue
            for i in range(count):
                try:
                    child = node.get_child_at_index(i)
                except Exception:
                    continue
                if child is not None:
                    stack.append(child)

    def find(self, name, showing=True):
        for node in self.nodes():
            try:
                if node.get_name() != name:
                    continue
                if showing and not node.get_state_set().contains(self.Atspi.StateType.SHOWING):
                    continue
                return node
            except Exception:
                continue
        return None

    def texts(self):
        names = []
        for node in self.nodes():
            try:
                names.append(node.get_name())
            except Exception:
                pass
        return names

    def press(self, name):
        """Presses a control by its accessible action, as a screen reader does."""
        node = wait_for(f"the control {name!r}", lambda: self.find(name))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # get_action_name, in Debian 12's libatspi
            for i in range(node.get_n_actions()):
                if node.get_action_name(i) == "Press":
                    node.do_action(i)
                    return
        fail(f"{name!r} has no Press action")

    def extents(self, node):
        """(x, y, width, height) of a node on the screen."""
        rect = node.get_extents(self.Atspi.CoordType.SCREEN)
        return rect.x, rect.y, rect.width, rect.height

    def settled_extents(self, node):
        """The node's extents once two reads in a row agree (the layout has settled)."""
        last = []

        def settled():
            now = self.extents(node)
            same = bool(last) and last[-1] == now
            last.append(now)
            return now if same else None
        return wait_for("the layout to settle", settled, timeout=10)

    def click(self, name):
        """Clicks a control with the pointer at the middle of its extents, as a person does."""
        node = wait_for(f"the control {name!r}", lambda: self.find(name))
        x, y, width, height = self.settled_extents(node)
        if width <= 0 or height <= 0:
            fail(f"{name!r} has no extents on the screen: {(x, y, width, height)}")
        self.Atspi.generate_mouse_event(x + width // 2, y + height // 2, "b1c")

    def window(self):
        """The app's main window (the first frame that is showing), or None."""
        app = self.app()
        if app is None:
            return None
        for i in range(app.get_child_count()):
            child = app.get_child_at_index(i)
            if child is not None and child.get_role() == self.Atspi.Role.FRAME \
                    and child.get_state_set().contains(self.Atspi.StateType.SHOWING):
                return child
        return None


# --- the secret store ---------------------------------------------------------------------

def stored_session(app_id):
    command = ["secret-tool", "lookup", "service", app_id, "account", "oidc_session_v1"]
    # KWallet now and then refuses a key exchange ("Client public key size is invalid") or loses
    # the session it just opened ("Can't find session"), which secret-tool does not try again.
    # An item that is not there is no error: exit 1 with nothing on stderr.
    for _ in range(3):
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
        if result.returncode == 0 or not result.stderr.strip():
            break
    if result.returncode != 0 or not result.stdout.strip():
        if result.stderr.strip():
            print(f"secret-tool lookup: {result.stderr.strip()}", file=sys.stderr)
        return None
    return json.loads(result.stdout)
