#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A stand-in for the XDG desktop portal's Settings interface on the session bus:

    fake_portal.py COLOR_SCHEME

answers Read("org.freedesktop.appearance", "color-scheme") with COLOR_SCHEME (a uint32,
wrapped twice in variants as the portal does), prints "ready" once it owns its name, and
for each number read from stdin emits SettingChanged with it. Exits when stdin closes."""

import sys

from gi.repository import Gio, GLib

PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
XML = f"""<node><interface name="{INTERFACE}">
  <method name="Read">
    <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>"""

scheme = int(sys.argv[1])
loop = GLib.MainLoop()
connection = None


def on_call(_connection, _sender, _path, _interface, method, parameters, invocation):
    if method == "Read" and parameters.unpack() == ("org.freedesktop.appearance", "color-scheme"):
        value = GLib.Variant("v", GLib.Variant("u", scheme))
        invocation.return_value(GLib.Variant("(v)", (value,)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")


def on_bus(bus, _name):
    global connection
    connection = bus
    interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, interface, on_call, None, None)


def on_name(_bus, _name):
    print("ready", flush=True)


def on_stdin(channel, _condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    value = GLib.Variant("u", int(line))
    connection.emit_signal(None, PATH, INTERFACE, "SettingChanged",
                           GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", value)))
    connection.flush_sync(None)
    return True


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
