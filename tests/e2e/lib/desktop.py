#!/usr/bin/python3
"""What a desktop does to a program's window, from outside the program.

  desktop.py close WINDOW_ID
      Asks the X window to close as a window manager's close button does: a WM_DELETE_WINDOW
      client message (the program decides what closing means).
  desktop.py page APPLICATION
      Reads the window of APPLICATION as a screen reader does, over the accessibility bus.
      Takes one JSON request a line on standard input and answers one JSON line:
        {"op": "read"}              -> {"ok": [element, ...]}: the elements of its web
                                       document, in document order, each {"role", "name",
                                       "text", "id", "depth"} (id: the element's id attribute)
        {"op": "press", "id": ID}   -> {"ok": true}: the element's first action (a button's
                                       "press"), as a screen reader's user triggers it
        {"op": "press", "name": N}  -> the same for the first element named N
        {"op": "scroll", "name": N} -> {"ok": true}: the view scrolled so that the first
                                       element named N is at its top left
      or {"error": text}.
  desktop.py menu BUS PATH
      Talks to the menu of the tray item at BUS PATH as a panel does, over one connection to
      the session bus that it keeps. Takes one JSON request a line and answers one JSON line:
        {"op": "layout"}          -> {"ok": {"items": [{"id", "label", "enabled"}, ...],
                                     "ms": M}}: the menu's items and how many milliseconds
                                     the item took to answer
        {"op": "click", "id": ID} -> {"ok": true} once the click on the item is sent; no
                                     answer is awaited (a click may end the program)
      or {"error": text}.
"""

import ctypes
import json
import sys


def serve(answer):
    """Answers one JSON request a line on standard input with one JSON line."""
    for line in sys.stdin:
        try:
            reply = {"ok": answer(json.loads(line))}
        except Exception as error:  # every failure is an answer: the caller decides
            reply = {"error": f"{type(error).__name__}: {error}"}
        print(json.dumps(reply), flush=True)


def close(window_id):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):  # XEvent: any event, padded to 24 longs
        _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    event = Event()
    event.message.type = 33  # ClientMessage
    event.message.window = window_id
    event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.message.format = 32
    event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.message.data[1] = 0  # CurrentTime
    if not x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event)):
        sys.exit("the close request could not be sent")
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


def page(application):
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def find_application():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == application:
                return app
        return None

    def find_document(node):
        if node.get_role() == Atspi.Role.DOCUMENT_WEB:
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = child and find_document(child)
            if found:
                return found
        return None

    def document():
        app = find_application()
        if app is None:
            raise LookupError(f"no application {application} on the accessibility bus")
        # What was read before may have changed since: read it afresh.
        app.clear_cache()
        found = find_document(app)
        if found is None:
            raise LookupError(f"{application} shows no web document")
        return found

    def text_of(node):
        text = node.get_text_iface()
        if text is None:
            return ""
        return text.get_text(0, text.get_character_count())

    def elements(node, depth, into):
        attributes = node.get_attributes() or {}
        into.append({"role": node.get_role_name(), "name": node.get_name() or "",
                     "text": text_of(node), "id": attributes.get("id", ""), "depth": depth})
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                elements(child, depth + 1, into)
        return into

    def find(node, matches):
        if matches(node):
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = child and find(child, matches)
            if found:
                return found
        return None

    def answer(request):
        if request.get("op") == "read":
            return elements(document(), 0, [])
        if request.get("op") in ("press", "scroll"):
            if "id" in request:
                what = f"#{request['id']}"
                node = find(document(), lambda n: (n.get_attributes() or {}).get("id") == request["id"])
            else:
                what = repr(request["name"])
                node = find(document(), lambda n: n.get_name() == request["name"])
            if node is None:
                raise LookupError(f"no element {what}")
            if request["op"] == "scroll":
                return bool(node.get_component_iface().scroll_to(Atspi.ScrollType.TOP_LEFT))
            action = node.get_action_iface()
            if action is None or action.get_n_actions() == 0:
                raise LookupError(f"{what} has no action")
            return bool(action.do_action(0))
        raise ValueError(f"unknown request {request!r}")

    serve(answer)


def menu(bus, path):
    import time

    from gi.repository import Gio, GLib

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    interface = "com.canonical.dbusmenu"

    def layout():
        began = time.monotonic()
        reply = connection.call_sync(bus, path, interface, "GetLayout",
                                     GLib.Variant("(iias)", (0, -1, [])), None,
                                     Gio.DBusCallFlags.NONE, 60_000, None)
        took = (time.monotonic() - began) * 1000
        _, (_, _, children) = reply.unpack()
        items = [{"id": item_id, "label": props.get("label", ""),
                  "enabled": props.get("enabled", True)} for item_id, props, _ in children]
        return {"items": items, "ms": took}

    def click(item_id):
        message = Gio.DBusMessage.new_method_call(bus, path, interface, "Event")
        message.set_body(GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))
        message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        connection.send_message(message, Gio.DBusSendMessageFlags.NONE)
        connection.flush_sync(None)
        return True

    def answer(request):
        if request.get("op") == "layout":
            return layout()
        if request.get("op") == "click":
            return click(int(request["id"]))
        raise ValueError(f"unknown request {request!r}")

    serve(answer)


if __name__ == "__main__":
    import warnings

    # Atspi's interface getters are marked deprecated in favour of ones 2.46 lacks.
    warnings.simplefilter("ignore", DeprecationWarning)
    if len(sys.argv) == 3 and sys.argv[1] == "close":
        close(int(sys.argv[2], 0))
    elif len(sys.argv) == 3 and sys.argv[1] == "page":
        page(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "menu":
        menu(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
