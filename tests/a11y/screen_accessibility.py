#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads the running app the way a screen reader does, over AT-SPI.

    screen_accessibility.py APP ISSUER PORTAL_URL APP_IDENTIFIER

Run inside a private D-Bus session with a display (tests/support/isolated --keyring
--display). Starts the accessibility bus, then the app with Qt's accessibility bridge on,
and checks that the signed-out screen's texts and buttons are in the tree under the right
names and states. Then it presses the reload button through its accessible action and
watches the probe run: the badge is renamed to "探测中..." and then to the outcome, "离线"
when no provider runs (or "在线 · …ms" when one does).

Exit status: 0 passed, 1 failed, 77 skipped (a tool it needs is missing; it says which).
"""

import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import warnings

SKIP = 77
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, Gio, GLib  # noqa: E402
except (ImportError, ValueError) as missing:
    print(f"skip: the AT-SPI bindings for Python are not installed (python3-gi, gir1.2-atspi-2.0): {missing}")
    sys.exit(SKIP)

# Debian 12's Atspi knows only the deprecated name of Action.get_action_name.
warnings.filterwarnings("ignore", category=DeprecationWarning)

APP_NAME = "TarvoIDDemo"


class Failure(Exception):
    pass


class BadgeWatcher:
    """Counts the renamings of the probe badge that the accessibility bus announces. Each
    probe renames it twice (to checking, then to the outcome), however quickly it ends; the
    names themselves are read when the event is handled and may already be the later one."""

    EVENT = "object:property-change:accessible-name"

    def __init__(self):
        self.renamed = 0
        self.listener = Atspi.EventListener.new(self.on_event)
        self.listener.register(self.EVENT)

    @staticmethod
    def is_badge(name):
        return isinstance(name, str) and (name in ("探测中...", "离线") or name.startswith("在线 · "))

    def on_event(self, event):
        if self.is_badge(event.source.get_name()):
            self.renamed += 1

    def close(self):
        self.listener.deregister(self.EVENT)


def pump(seconds):
    """Lets the bus deliver events for a while."""
    deadline = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        time.sleep(0.02)


def wait_for(what, predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    while True:
        while context.iteration(False):
            pass
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.05)


def find_app():
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_name() == APP_NAME:
            return app
    return None


def walk(node):
    yield node
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield from walk(child)


def snapshot(app):
    """(role, name, node) of every node, in tree order, read afresh from the app."""
    app.clear_cache()
    return [(node.get_role_name(), node.get_name(), node) for node in walk(app)]


def find_index(nodes, role, name):
    for index, (node_role, node_name, _) in enumerate(nodes):
        if node_role == role and node_name == name:
            return index
    return -1


def find(nodes, role, name):
    index = find_index(nodes, role, name)
    return nodes[index][2] if index >= 0 else None


def session_bus_has(name):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 1000, None)
    return reply.unpack()[0]


def states(node):
    return {state.value_nick for state in node.get_state_set().get_states()}


def action_index(node, name):
    for index in range(Atspi.Action.get_n_actions(node)):
        if Atspi.Action.get_action_name(node, index) == name:
            return index
    return -1


def badge_text(app):
    for role, name, _ in snapshot(app):
        if role == "label" and BadgeWatcher.is_badge(name):
            return name
    return None


def check_tree(app, issuer, portal_url, app_identifier):
    nodes = snapshot(app)
    issuer_without_scheme = issuer.split("://", 1)[1]
    portal_host = urllib.parse.urlsplit(portal_url).hostname
    labels = [
        "Tarvo ID 演示",
        "Passkey 统一身份认证",
        issuer_without_scheme + " · OIDC + PKCE (S256)",
        "原生 iOS Passkey 登录",
        "使用苹果官方 ASWebAuthenticationSession 调起 " + issuer
        + " 登录页，支持 Face ID / 锁屏密码验证 Passkey 并安全回调回到 App。",
        "OIDC 客户端配置参数",
    ]
    buttons = [
        "重新探测",
        "使用 Tarvo ID 通行密钥登录",
        "打开 Web 体验站 (" + portal_host + ")",
    ]
    order = []
    for name in labels:
        index = find_index(nodes, "label", name)
        if index < 0:
            raise Failure(f"no label {name!r}; the tree has {[(r, n) for r, n, _ in nodes]}")
        order.append(index)
    for name in buttons:
        node = find(nodes, "push button", name)
        if node is None:
            raise Failure(f"no push button {name!r}")
        if not {"enabled", "sensitive"} <= states(node):
            raise Failure(f"button {name!r} is not enabled: {states(node)}")
        if node.get_description():
            raise Failure(f"enabled button {name!r} is described as {node.get_description()!r}")
        if action_index(node, "Press") < 0:
            raise Failure(f"button {name!r} has no Press action")
    if order != sorted(order):
        raise Failure("the labels are not in screen order")
    if find(nodes, "label", "已保存 Keychain"):
        raise Failure("expected the sign-in card, not the session card")

    body = ("Issuer:       " + issuer
            + "\nClient ID:    tarvoid-demo-ios (Public + PKCE S256)"
            + "\nRedirect URI: " + app_identifier + "://oauth/callback"
            + "\nWeb Portal:   " + portal_url)
    text = find(nodes, "text", body)
    if text is None:
        raise Failure("no text node with the configuration body")
    if "read-only" not in states(text):
        raise Failure(f"the configuration body is not read-only: {states(text)}")
    # Qt's text documents end paragraphs with U+2029 where the text had line feeds.
    content = Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text)).replace("\u2029", "\n")
    if content != body:
        raise Failure(f"the configuration body's text interface gives {content!r}")


def check_probe(app, watcher):
    # The probe started when the screen appeared ends online or offline.
    finished = lambda: badge_text(app) not in (None, "探测中...")  # noqa: E731
    try:
        wait_for("the probe started when the screen appeared to finish", finished, timeout=10)
    except Failure:
        raise Failure(f"the probe started when the screen appeared did not finish in 10 s: the badge reads "
                      f"{badge_text(app)!r}") from None

    # Pressing the reload button by its accessible action starts another probe: the badge
    # goes back to checking, however briefly, and ends online or offline again.
    pump(0.5)
    before = watcher.renamed
    reload_button = find(snapshot(app), "push button", "重新探测")
    if not Atspi.Action.do_action(reload_button, action_index(reload_button, "Press")):
        raise Failure("the Press action of the reload button failed")
    wait_for("the badge to go through checking to an outcome",
             lambda: watcher.renamed >= before + 2 and finished())
    pump(0.5)
    if watcher.renamed != before + 2:
        raise Failure(f"one press renamed the badge {watcher.renamed - before} times, not twice")
    if "enabled" not in states(find(snapshot(app), "push button", "重新探测")):
        raise Failure("the reload button is disabled while probing")


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    app_path, issuer, portal_url, app_identifier = sys.argv[1:]
    if not os.access(BUS_LAUNCHER, os.X_OK):
        print(f"skip: the accessibility bus is not installed ({BUS_LAUNCHER}, at-spi2-core)")
        return SKIP
    log = tempfile.TemporaryFile(mode="w+")
    bus = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"],
                           stdout=log, stderr=subprocess.STDOUT)
    app = None
    watcher = None
    try:
        # The app must find this bus, not start one of its own through D-Bus activation.
        wait_for("the accessibility bus", lambda: session_bus_has("org.a11y.Bus"))
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.pop("QT_QPA_PLATFORM", None)
        app = subprocess.Popen([app_path], env=env, stdout=log, stderr=subprocess.STDOUT)
        watcher = BadgeWatcher()
        accessible_app = wait_for("the app on the accessibility bus", find_app)
        wait_for("the screen in the tree", lambda: find(snapshot(accessible_app), "label", "OIDC 客户端配置参数"))
        check_tree(accessible_app, issuer, portal_url, app_identifier)
        check_probe(accessible_app, watcher)
        print("PASS: the screen reads right over AT-SPI and its reload button probes")
        return 0
    except Exception as failure:  # every failure, so that the app's output is shown
        print(f"FAIL: {failure!r}", file=sys.stderr)
        log.seek(0)
        sys.stderr.write(log.read())
        return 1
    finally:
        if watcher is not None:
            watcher.close()
        for process in (app, bus):
            if process is not None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


if __name__ == "__main__":
    sys.exit(main())
