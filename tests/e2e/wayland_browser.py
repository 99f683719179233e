#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The browser's last step under Wayland, for browser_signin.py --wayland: a window of its own
that takes the focus, as the browser's does when the person finishes at the provider, then the
callback URL opened as a browser opens it, through GIO with the display's launch context. GIO
finds the app's desktop entry for the scheme and, as the entry asks for startup notification,
runs `TarvoIDDemo <url>` with the compositor's activation token in DESKTOP_STARTUP_ID (GLib 2.74;
newer GLib sets XDG_ACTIVATION_TOKEN too).

    wayland_browser.py URL LOG

Appends to LOG: "browser window active" once its window has the focus, "handler exit N" when
the start ends. The window stays open, behind the app if the app took the focus, until the file
close-browser appears beside LOG or 30 s have passed.
"""

import os
import sys
import time
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

url, log = sys.argv[1], Path(sys.argv[2])
close_file = log.parent / "close-browser"


def say(line):
    with log.open("a") as out:
        out.write(line + "\n")


def launch():
    if not window.is_active() and time.monotonic() < give_up:
        return True  # again shortly
    say("browser window active" if window.is_active() else "browser window never active")
    scheme_handler = Gio.AppInfo.get_default_for_uri_scheme(url.split(":", 1)[0])
    if scheme_handler is None:
        say("no handler for the scheme")
        Gtk.main_quit()
        return False
    context = Gdk.Display.get_default().get_app_launch_context()
    flags = GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD

    def started(info, pid, data=None):
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, pid,
                             lambda _pid, status: say(f"handler exit {os.waitstatus_to_exitcode(status)}"))

    scheme_handler.launch_uris_as_manager([url], context, flags, None, None, started, None)
    return False


def close_when_told():
    if close_file.exists():
        Gtk.main_quit()
        return False
    return True


give_up = time.monotonic() + 10
window = Gtk.Window(title="Browser")
window.set_default_size(640, 480)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add(100, launch)
GLib.timeout_add(100, close_when_told)
GLib.timeout_add_seconds(30, Gtk.main_quit)
Gtk.main()
say("browser closed")
