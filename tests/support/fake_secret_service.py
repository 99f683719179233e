#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A small Secret Service on the session bus, for what a real keyring cannot be made to do on
purpose:

    fake_secret_service.py plain | session-fails-once | session-dropped-once | set-dropped-once
                           | decode-fails-once | locked | prompt

One default collection of items in memory, plain sessions only. The mode says what is odd:
  plain               nothing
  session-fails-once  the first OpenSession fails, as KWallet's now and then does ("Client
                      public key size is invalid")
  session-dropped-once  the first CreateItem answers that the session it names does not exist,
                      as KWallet's now and then does ("Can't find session")
  set-dropped-once    the same for the first SetSecret, with the error KWallet gives there
                      (org.freedesktop.DBus.Error.UnknownObject)
  decode-fails-once   the first GetSecrets answers with a secret of another session, which
                      the client cannot decode
  locked              the collection and its items start locked; Unlock unlocks them at once,
                      without a prompt (KWallet once its wallet is open)
  prompt              the same, but Unlock answers with a prompt, which completes when a line
                      "allow" or "dismiss" comes on stdin (the person's answer)
A line "lock" on stdin locks the collection and every item again (a new connection to a
KeePassXC with its confirmations on). Prints "ready" once it owns its name, then one line for
each call that changes something ("create -> /path", "set /path", "delete /path", "unlock
/path...", "prompt", "open-session failed", "create no-session", "get-secrets wrong-session",
"set no-session", "locked"). Exits when
stdin closes."""

import sys

from gi.repository import Gio, GLib

ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
PROMPT = ROOT + "/prompt/1"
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
  <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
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
  <method name="SetSecret"><arg type="(oayays)" direction="in"/></method>
  <property name="Locked" type="b" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Attributes" type="a{{ss}}" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg type="s" direction="in"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
</interface>
</node>"""

mode = sys.argv[1]
loop = GLib.MainLoop()
node = Gio.DBusNodeInfo.new_for_xml(XML)
items = {}  # path -> {"label", "attributes", "secret", "content_type", "locked"}
registrations = {}
state = {"counter": 0, "sessions": 0, "collection_locked": mode in ("locked", "prompt"),
         "session_fails": mode == "session-fails-once", "decode_fails": mode == "decode-fails-once",
         "session_dropped": mode == "session-dropped-once", "set_dropped": mode == "set-dropped-once",
         "prompted": None, "connection": None}


def report(line):
    print(line, flush=True)


def locked(path):
    return state["collection_locked"] if path == COLLECTION else items[path]["locked"]


def unlock_paths(paths):
    for path in paths:
        if path == COLLECTION:
            state["collection_locked"] = False
        elif path in items:
            items[path]["locked"] = False


def item_call(connection, _sender, path, _interface, method, parameters, invocation):
    item = items.get(path)
    if item is None:
        invocation.return_dbus_error("org.freedesktop.Secret.Error.NoSuchObject", "No such item")
    elif item["locked"]:
        invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "The item is locked")
    elif method == "Delete":
        del items[path]
        connection.unregister_object(registrations.pop(path))
        report(f"delete {path}")
        invocation.return_value(GLib.Variant("(o)", ("/",)))
    elif method == "SetSecret":
        ((session, _parameters, value, content_type),) = parameters.unpack()
        if state["set_dropped"]:
            state["set_dropped"] = False
            report("set no-session")
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownObject", f"Can't find session {session}")
            return
        item["secret"], item["content_type"] = bytes(value), content_type
        report(f"set {path}")
        invocation.return_value(None)


def item_property(_connection, _sender, path, _interface, name):
    item = items.get(path)
    if item is None:
        return None
    return {"Locked": GLib.Variant("b", item["locked"]), "Label": GLib.Variant("s", item["label"]),
            "Attributes": GLib.Variant("a{ss}", item["attributes"])}.get(name)


def collection_call(connection, _sender, _path, _interface, method, parameters, invocation):
    properties, secret, _replace = parameters.unpack()
    if state["collection_locked"]:
        invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "The collection is locked")
        return
    session, _parameters, value, content_type = secret
    if state["session_dropped"]:
        state["session_dropped"] = False
        report("create no-session")
        invocation.return_dbus_error("org.freedesktop.Secret.Error.NoSession", f"Can't find session {session}")
        return
    state["counter"] += 1
    path = f"{COLLECTION}/{state['counter']}"
    items[path] = {"label": properties.get("org.freedesktop.Secret.Item.Label", ""),
                   "attributes": dict(properties.get("org.freedesktop.Secret.Item.Attributes", {})),
                   "secret": bytes(value), "content_type": content_type, "locked": False}
    registrations[path] = connection.register_object(path, node.interfaces[2], item_call, item_property, None)
    report(f"create -> {path}")
    invocation.return_value(GLib.Variant("(oo)", (path, "/")))


def prompt_call(_connection, _sender, _path, _interface, method, _parameters, invocation):
    if method == "Prompt" and state["prompted"] is not None:
        report("prompt")
    elif method == "Dismiss":
        complete(dismissed=True)
    invocation.return_value(None)


def complete(dismissed):
    paths = state["prompted"]
    if paths is None:
        return
    state["prompted"] = None
    if not dismissed:
        unlock_paths(paths)
    state["connection"].emit_signal(None, PROMPT, "org.freedesktop.Secret.Prompt", "Completed",
                                    GLib.Variant("(bv)", (dismissed, GLib.Variant("ao", [] if dismissed else paths))))


def service_call(_connection, _sender, _path, _interface, method, parameters, invocation):
    if method == "OpenSession":
        algorithm, _ = parameters.unpack()
        if algorithm != "plain":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "Plain sessions only")
            return
        if state["session_fails"]:
            state["session_fails"] = False
            report("open-session failed")
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "Client public key size is invalid")
            return
        state["sessions"] += 1
        invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), f"{ROOT}/session/{state['sessions']}")))
    elif method == "SearchItems":
        (wanted,) = parameters.unpack()
        found = [p for p, item in sorted(items.items())
                 if all(item["attributes"].get(k) == v for k, v in wanted.items())]
        invocation.return_value(GLib.Variant("(aoao)", ([p for p in found if not items[p]["locked"]],
                                                        [p for p in found if items[p]["locked"]])))
    elif method == "GetSecrets":
        paths, session = parameters.unpack()
        if state["decode_fails"]:
            state["decode_fails"] = False
            report("get-secrets wrong-session")
            session = ROOT + "/session/other"
        secrets = {p: (session, b"", items[p]["secret"], items[p]["content_type"])
                   for p in paths if p in items and not items[p]["locked"]}
        invocation.return_value(GLib.Variant("(a{o(oayays)})", (secrets,)))
    elif method == "Unlock":
        (paths,) = parameters.unpack()
        wanted = [p for p in paths if p == COLLECTION or p in items]
        report("unlock " + " ".join(wanted))
        if mode == "prompt" and any(locked(p) for p in wanted):
            state["prompted"] = wanted
            invocation.return_value(GLib.Variant("(aoo)", ([], PROMPT)))
        else:
            unlock_paths(wanted)
            invocation.return_value(GLib.Variant("(aoo)", (wanted, "/")))
    elif method == "ReadAlias":
        (alias,) = parameters.unpack()
        invocation.return_value(GLib.Variant("(o)", (COLLECTION if alias == "default" else "/",)))


def on_bus(connection, _name):
    state["connection"] = connection
    connection.register_object(ROOT, node.interfaces[0], service_call,
                               lambda *_: GLib.Variant("ao", [COLLECTION]), None)
    connection.register_object(COLLECTION, node.interfaces[1], collection_call,
                               lambda *_: GLib.Variant("b", state["collection_locked"]), None)
    connection.register_object(PROMPT, node.interfaces[3], prompt_call, None, None)


def on_stdin(channel, _condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    command = line.strip()
    if command == "lock":
        state["collection_locked"] = True
        for item in items.values():
            item["locked"] = True
        report("locked")
    elif command in ("allow", "dismiss"):
        complete(dismissed=command == "dismiss")
    return True


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda *_: report("ready"), lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
