"""A tool that prints what its repository's tools broadcast, from a selectors
loop: the service's descriptor is watched beside anything else the program
waits on (asyncio's loop.add_reader(svc.fileno(), svc.dispatch) works alike).

    PYTHONPATH=python python3 python/examples/watch.py REPOSITORY [COUNT]

Prints "ready" once the notification server has the subscriptions, then one
line per message and one per element; leaves after COUNT messages (default:
on Ctrl-C). Try `tqb send --repo REPOSITORY --name modeler 101:12` meanwhile.
"""

import selectors
import sys

import tqbsvc


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: watch.py REPOSITORY [COUNT]", file=sys.stderr)
        return 2
    left = int(argv[2]) if len(argv) == 3 else 0
    seen = 0

    def show(message):
        nonlocal seen
        seen += 1
        who = "this tool" if message.src_is_me else "another tool"
        print(f"message from {who}, container {message.container_id} version {message.container_version}")
        for e in message.elements:
            print(f"  element {e.element_id} of type {e.type_id}, operation {e.op_type}")
        sys.stdout.flush()

    with tqbsvc.Service("py_watch") as svc:
        svc.on_receive = show
        try:
            svc.bind(argv[1])
        except tqbsvc.Error as e:
            print(f"watch.py: {e}", file=sys.stderr)
            return 1
        if not svc.flush(5):
            print("watch.py: the notification server did not answer", file=sys.stderr)
            return 1
        print("ready", flush=True)
        sel = selectors.DefaultSelector()
        sel.register(svc, selectors.EVENT_READ)
        try:
            while left == 0 or seen < left:
                for _key, _events in sel.select():
                    svc.dispatch()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
