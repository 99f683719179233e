#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Token revocation after sign-out, with a provider that does not help: the real TarvoIDDemo
against the local provider, whose test endpoints take its revocation endpoint away or make it
fail or stall, end to end.

Runs inside `tests/support/isolated --keyring --display`, with the stand-in browser of
browser_signin.py. The steps, each after a sign-in:
 1. a discovery document without `revocation_endpoint`: the local sign-out sends nothing, and
    the app's log says so;
 2. a revocation endpoint that never answers: the local sign-out's text is there at once, the
    request ends at its bound (logged), and the access token's goes next;
 3. one that answers 500 to the refresh token: the global sign-out's end-session page opens and
    its text shows as always; the failure is logged;
 4. one that never answers beside the global sign-out: its page opens at once all the same;
 5. closing the window while a revocation stalls: the app quits within its second's wait.
Skipped (77) only when a tool it needs is missing.
"""

import ctypes
import json
import os
import re
import ssl
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

from browser_signin import browser_log, stand_in_browser
from e2e_support import Screen, app_arguments, check_app_runs, fail, main_with_local_ca, print_logs, \
    start_app, start_provider, stop_app, stored_session, wait_for

SIGN_IN = "使用 Tarvo ID 通行密钥登录"
LOCAL_SIGN_OUT = "仅退出本地"
GLOBAL_SIGN_OUT = "全局单点登出 (SSO Logout)"
LOCAL_DONE_TEXT = "已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）"
GLOBAL_DONE_TEXT = "已完成 Tarvo ID 全局单点登出"
ONLINE_PREFIX = "在线 · "
REVOCATION_PATH = "/token/revocation"
NO_ENDPOINT = "Token revocation: the provider names no revocation endpoint, nothing sent"
ACCESS_REVOKED = "Token revocation: access token revoked"
TIMED_OUT = "Token revocation failed: refresh token: Request timed out: no answer within 5 s"
FAILED_500 = "Token revocation failed: refresh token: HTTP 500"
# What "at once" allows: far less than the revocation request's 5 s bound.
AT_ONCE = 3


class Provider:
    """The local provider's test endpoints."""

    def __init__(self, issuer, ca_pem):
        self.base = issuer.rstrip("/")
        self.context = ssl.create_default_context(cafile=str(ca_pem))

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        request = urllib.request.Request(self.base + path, data=data if method == "POST" else None, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def revocations(self):
        """The revocation requests the provider answered (their method and path, from its timings)."""
        return [r for r in self.call("GET", "/test/timings")["requests"] if r["path"] == REVOCATION_PATH]


def app_log(work):
    path = work / "app.log"
    return path.read_text(errors="replace") if path.exists() else ""


# --- closing the window as a window manager does (WM_DELETE_WINDOW), with Xlib over ctypes ---

class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def app_window_ids(pid):
    """The X windows of the process `pid` that take WM_DELETE_WINDOW."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    ids = []
    for window in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
        props = subprocess.run(["xprop", "-id", window, "_NET_WM_PID", "WM_PROTOCOLS"], capture_output=True,
                               text=True).stdout
        if f"_NET_WM_PID(CARDINAL) = {pid}\n" in props and "WM_DELETE_WINDOW" in props:
            ids.append(int(window, 16))
    return ids


def close_window(pid):
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    windows = app_window_ids(pid)
    if not windows:
        fail("no window of the app takes WM_DELETE_WINDOW")
    display = xlib.XOpenDisplay(None)
    try:
        protocols = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        delete = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        for window in windows:
            event = _Event()
            event.client.type = 33  # ClientMessage
            event.client.window = window
            event.client.message_type = protocols
            event.client.format = 32
            event.client.data[0] = delete
            event.client.data[1] = 0  # CurrentTime
            xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


# --- the test -----------------------------------------------------------------------------

def run(args, work, state):
    source = Path(args.source)
    provider_process = start_provider(args, work, state, login="simple", test_endpoints=True)
    provider = Provider(args.issuer, state / "ca/rootCA.pem")
    env = dict(os.environ)
    env.update(stand_in_browser(work, source, state, args.app))
    screen = Screen("TarvoIDDemo")
    app = None

    def start():
        started = start_app(args.app, env, work)
        wait_for("the app's probe", lambda: any(name and name.startswith(ONLINE_PREFIX) for name in screen.texts()))
        return started

    def sign_in():
        screen.press(SIGN_IN)
        wait_for("the session in the secret store", lambda: stored_session(args.app_id), timeout=40)
        wait_for("the session card", lambda: screen.find(GLOBAL_SIGN_OUT), timeout=20)

    def logged(line, count=1, timeout=15):
        wait_for(f"{line!r} in the app's log", lambda: app_log(work).count(line) >= count, timeout=timeout)

    def at_once(what, check):
        started = time.monotonic()
        wait_for(what, check, timeout=AT_ONCE)
        if "Token revocation failed" in app_log(work)[log_start:]:
            fail(f"{what} came only after the revocation had failed:\n{app_log(work)}")
        return time.monotonic() - started

    try:
        # 1. No revocation endpoint in the document the app probed: nothing sent, one line logged.
        provider.call("POST", "/test/bend-once/.well-known/openid-configuration", {"revocation_endpoint": None})
        app = start()
        sign_in()
        screen.press(LOCAL_SIGN_OUT)
        wait_for(f"the status {LOCAL_DONE_TEXT!r}", lambda: screen.find(LOCAL_DONE_TEXT), timeout=10)
        logged(NO_ENDPOINT)
        if provider.revocations() or "Token revocation: refresh" in app_log(work):
            fail(f"a revocation was sent without an endpoint: {provider.revocations()}\n{app_log(work)}")
        stop_app(app)
        (work / "app.log").rename(work / "app-1.log")

        # 2. The endpoint never answers: the local sign-out's text is there at once.
        app = start()
        sign_in()
        log_start = len(app_log(work))
        provider.call("POST", "/test/stall-once" + REVOCATION_PATH)
        screen.press(LOCAL_SIGN_OUT)
        at_once(f"the status {LOCAL_DONE_TEXT!r}", lambda: screen.find(LOCAL_DONE_TEXT))
        logged(TIMED_OUT)
        logged(ACCESS_REVOKED)

        # 3. The endpoint answers 500: the global sign-out goes as always.
        sign_in()
        provider.call("POST", "/test/fail-once" + REVOCATION_PATH + "?status=500")
        screen.press(GLOBAL_SIGN_OUT)
        wait_for(f"the status {GLOBAL_DONE_TEXT!r}", lambda: screen.find(GLOBAL_DONE_TEXT), timeout=20)
        logged(FAILED_500)
        logged(ACCESS_REVOKED, 2)

        # 4. The endpoint never answers: the end-session page opens at once all the same.
        sign_in()
        log_start = len(app_log(work))
        opened = browser_log(work).count("open ")
        provider.call("POST", "/test/stall-once" + REVOCATION_PATH)
        screen.press(GLOBAL_SIGN_OUT)
        at_once("the end-session page", lambda: browser_log(work).count("open ") > opened)
        at_once(f"the status {GLOBAL_DONE_TEXT!r}", lambda: screen.find(GLOBAL_DONE_TEXT))
        logged(TIMED_OUT, 2)
        logged(ACCESS_REVOKED, 3)
        check_app_runs(app)

        # 5. Closing the window while a revocation stalls: the app waits a second at most.
        sign_in()
        provider.call("POST", "/test/stall-once" + REVOCATION_PATH)
        screen.press(LOCAL_SIGN_OUT)
        wait_for(f"the status {LOCAL_DONE_TEXT!r}", lambda: screen.find(LOCAL_DONE_TEXT), timeout=10)
        closed = time.monotonic()
        close_window(app.pid)
        try:
            status = app.wait(AT_ONCE)
        except subprocess.TimeoutExpired:
            fail(f"the app did not quit within {AT_ONCE} s of its window's closing, a revocation running")
        if status != 0:
            fail(f"the app quit with {status}:\n{app_log(work)}")
        print(f"the app quit {time.monotonic() - closed:.2f} s after its window closed")
        return 0
    finally:
        stop_app(app)
        provider_process.terminate()
        provider_process.wait(10)
        if sys.exc_info()[0] is not None:
            print_logs(work, ("browser.log", "app-1.log", "app.log", "provider.log"))


if __name__ == "__main__":
    main_with_local_ca(app_arguments(__doc__.splitlines()[0]), run, tools=("xwininfo", "xprop"))
