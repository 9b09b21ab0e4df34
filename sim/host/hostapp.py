#!/usr/bin/python3
"""Plays the host application against the stand-in: writes one request document into the
request queue as host text (CCSID 37), waits for the entry in the reply queue and prints it
as text. Talks to the stand-in's control port.

  hostapp.py --control PORT --library LIB --queue PADQ --request FILE [--timeout SECONDS]
  hostapp.py --control PORT --wait-queues LIB/NAME,... [--timeout SECONDS]

The reply queue is the request queue's name followed by "O" (its first 9 characters when the
name has 10). Exit status: 0 with a reply, 1 when none came in time, 2 on bad use.
"""

import argparse
import json
import socket
import sys
import time


def control(port, request, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout + 5) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        answer = s.makefile("rb").readline()
    reply = json.loads(answer)
    if not reply.get("ok"):
        raise RuntimeError(reply.get("error", "the stand-in refused"))
    return reply


def reply_queue(name):
    name = name.strip()
    out = name + "O"
    return out if len(out) <= 10 else name[:9] + "O"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", type=int, required=True)
    parser.add_argument("--library")
    parser.add_argument("--queue")
    parser.add_argument("--request")
    parser.add_argument("--wait-queues")
    parser.add_argument("--timeout", type=float, default=15.0)
    args = parser.parse_args()

    if args.wait_queues:
        wanted = [q.upper() for q in args.wait_queues.split(",")]
        deadline = time.monotonic() + args.timeout
        while time.monotonic() < deadline:
            listed = [q.split()[0].upper()
                      for q in control(args.control, {"op": "queues"}, 5)["queues"]]
            if all(w in listed for w in wanted):
                return 0
            time.sleep(0.05)
        print("the queues %s did not appear" % args.wait_queues, file=sys.stderr)
        return 1

    if not (args.library and args.queue and args.request):
        parser.error("--library, --queue and --request are needed")
    with open(args.request, encoding="utf-8") as f:
        text = f.read()
    control(args.control, {"op": "write", "library": args.library, "queue": args.queue,
                           "hex": text.encode("cp037", errors="replace").hex()}, 5)
    reply = control(args.control, {"op": "read", "library": args.library,
                                   "queue": reply_queue(args.queue),
                                   "timeout_ms": int(args.timeout * 1000)}, args.timeout)
    if reply["hex"] is None:
        print("no reply within %g s" % args.timeout, file=sys.stderr)
        return 1
    print(bytes.fromhex(reply["hex"]).decode("cp037"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
