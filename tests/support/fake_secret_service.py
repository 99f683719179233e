#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A small Secret Service on the session bus, for what a real keyring cannot be made to do:

    fake_secret_service.py honour | reject | ignore

One unlocked default collection of items in memory, plain sessions only. The argument says
what CreateItem does with its "replace" flag: honour it (overwrite the item with the same
attributes in place), reject it (answer a call that sets it with
org.freedesktop.DBus.Error.NotSupported), or ignore it (always add a new item). Prints "ready"
once it owns its name, then one line for each call that changes an item ("create replace=1
-> /path", "delete /path"). Exits when stdin closes."""

import sys

from gi.repository import Gio, GLib

ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
XML = f"""<node>
<interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession">
    <arg type="s" direction="in"/><arg type="v" direction="in"/>
    <arg type="v" direction="out"/><arg type="o" direction="out"/>
  </method>
  <method name="SearchItems">
    <arg type="a{{ss}}" direction="in"/><arg type="ao" direction="out"/><arg type="ao" direction="out"/>
  </method>
  <method name="GetSecrets">
    <arg type="ao" direction="in"/><arg type="o" direction="in"/><arg type="a{{o(oayays)}}" direction="out"/>
  </method>
  <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <property name="Collections" type="ao" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Collection">
  <method name="CreateItem">
    <arg type="a{{sv}}" direction="in"/><arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
    <arg type="o" direction="out"/><arg type="o" direction="out"/>
  </method>
  <property name="Locked" type="b" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Item">
  <method name="Delete"><arg type="o" direction="out"/></method>
  <property name="Locked" type="b" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Attributes" type="a{{ss}}" access="read"/>
</interface>
</node>"""

mode = sys.argv[1]
loop = GLib.MainLoop()
node = Gio.DBusNodeInfo.new_for_xml(XML)
items = {}  # path -> {"label", "attributes", "secret", "content_type"}
registrations = {}
counter = [0]


def report(line):
    print(line, flush=True)


def item_call(_connection, _sender, path, _interface, method, _parameters, invocation):
    if method == "Delete" and path in items:
        del items[path]
        _connection.unregister_object(registrations.pop(path))
        report(f"delete {path}")
        invocation.return_value(GLib.Variant("(o)", ("/",)))
    else:
        invocation.return_dbus_error("org.freedesktop.Secret.Error.NoSuchObject", "No such item")


def item_property(_connection, _sender, path, _interface, name):
    item = items.get(path)
    if item is None:
        return None
    return {"Locked": GLib.Variant("b", False), "Label": GLib.Variant("s", item["label"]),
            "Attributes": GLib.Variant("a{ss}", item["attributes"])}.get(name)


def create(connection, properties, secret, replace):
    attributes = dict(properties.get("org.freedesktop.Secret.Item.Attributes", {}))
    label = properties.get("org.freedesktop.Secret.Item.Label", "")
    _session, _parameters, value, content_type = secret
    fields = {"label": label, "attributes": attributes, "secret": bytes(value), "content_type": content_type}
    if replace and mode == "honour":
        for path, item in items.items():
            if item["attributes"] == attributes:
                items[path] = fields
                return path
    counter[0] += 1
    path = f"{COLLECTION}/{counter[0]}"
    items[path] = fields
    registrations[path] = connection.register_object(path, node.interfaces[2], item_call, item_property, None)
    return path


def collection_call(connection, _sender, _path, _interface, method, parameters, invocation):
    properties, secret, replace = parameters.unpack()
    if replace and mode == "reject":
        report("create replace=1 rejected")
        invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "Replacing is not supported")
        return
    path = create(connection, properties, secret, replace)
    report(f"create replace={int(replace)} -> {path}")
    invocation.return_value(GLib.Variant("(oo)", (path, "/")))


def service_call(_connection, _sender, _path, _interface, method, parameters, invocation):
    if method == "OpenSession":
        algorithm, _ = parameters.unpack()
        if algorithm != "plain":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "Plain sessions only")
            return
        invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), ROOT + "/session/1")))
    elif method == "SearchItems":
        (wanted,) = parameters.unpack()
        found = [p for p, item in sorted(items.items())
                 if all(item["attributes"].get(k) == v for k, v in wanted.items())]
        invocation.return_value(GLib.Variant("(aoao)", (found, [])))
    elif method == "GetSecrets":
        paths, session = parameters.unpack()
        secrets = {p: (session, b"", items[p]["secret"], items[p]["content_type"]) for p in paths if p in items}
        invocation.return_value(GLib.Variant("(a{o(oayays)})", (secrets,)))
    elif method == "ReadAlias":
        (alias,) = parameters.unpack()
        invocation.return_value(GLib.Variant("(o)", (COLLECTION if alias == "default" else "/",)))


def on_bus(connection, _name):
    connection.register_object(ROOT, node.interfaces[0], service_call,
                               lambda *_: GLib.Variant("ao", [COLLECTION]), None)
    connection.register_object(COLLECTION, node.interfaces[1], collection_call,
                               lambda *_: GLib.Variant("b", False), None)


def on_stdin(channel, _condition):
    if not channel.readline():
        loop.quit()
        return False
    return True


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda *_: report("ready"), lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
