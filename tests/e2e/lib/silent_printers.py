#!/usr/bin/python3
"""Network printers that never answer a connection, as a printer that hangs or a host that
drops the packets does.

  silent_printers.py COUNT
      Listens on COUNT ports of 127.0.0.1 with a backlog of 0 and never accepts: once a first
      connection fills a listener's queue, the kernel drops every further SYN, so a connect
      to it waits out its own time limit. Prints one port a line, then "ready", and holds
      the ports until its standard input closes.
"""

import select
import socket
import sys


def silent_port(held):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    held.append(listener)
    address = listener.getsockname()
    # Connect until one hangs: the queue is full, and every connect after it hangs as well.
    for _ in range(64):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        held.append(filler)
        if filler.connect_ex(address) == 0:
            continue
        _, writable, _ = select.select([], [filler], [], 0.5)
        if not writable:
            return address[1]
    sys.exit(f"the queue of port {address[1]} did not fill")


def main(count):
    held = []
    for _ in range(count):
        print(silent_port(held), flush=True)
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(int(sys.argv[1]))
