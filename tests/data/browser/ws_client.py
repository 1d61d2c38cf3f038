"""A browser-channel client for the tests: a real WebSocket client (Debian's
python3-websockets) that runs the actions given as arguments and prints one line per
frame it receives, so the test can compare the agent's replies byte for byte.

usage: ws_client.py URL ORIGIN ACTION...
  recv          receive one frame: "< TEXT" (or "<b HEX" for a binary frame)
  reply         receive frames, skipping fleet events, and print the first other one: "< TEXT"
  event:CHANGE  receive frames until a fleet event of that change: "< TEXT"; any other
                reply meanwhile prints "unexpected TEXT"
  until:TEXT    receive frames until one holds TEXT: "< TEXT"
  send:TEXT     send one text frame
  bin:HEX       send one binary frame
  big:N         send a `list_nodes` (id 7) padded to exactly N bytes
  sleep:MS      wait
  mark:PATH     create the file PATH (tells the test how far the client got)
  await:PATH    wait (at most 30 s) until the file PATH exists
  closed        wait for the agent to close: "closed CODE"
  token:T       the token that `hello`, `loop` and `many` greet with
  hello         send `hello` with the token
  loop:N        N times: connect, greet, list recipes, close; prints "looped N"
  many:N        N connections open at once, each greeted and listing; prints "many N"
"""

import asyncio
import json
import signal
import sys

import websockets


def big(n):
    head = '{"type":"list_nodes","id":7,"pad":"'
    tail = '"}'
    return head + "x" * (n - len(head) - len(tail)) + tail


TOKEN = ""


def fleet_change(frame):
    """The change of a fleet event frame, else None."""
    if isinstance(frame, bytes):
        return None
    try:
        msg = json.loads(frame)
    except ValueError:
        return None
    if not isinstance(msg, dict) or msg.get("type") != "fleet_event":
        return None
    event = msg.get("event")
    return event.get("change") if isinstance(event, dict) else ""


def hello():
    return '{"type":"hello","protocol_version":4,"token":"%s"}' % TOKEN


async def session(url, origin):
    ws = await websockets.connect(url, origin=origin, max_size=None, compression=None)
    await ws.recv()  # welcome
    await ws.send(hello())
    ready = await ws.recv()
    assert ready.startswith('{"type":"ready"'), ready
    await ws.send('{"type":"list_recipes","id":1}')
    listed = await ws.recv()
    assert listed.startswith('{"type":"recipes","id":1,'), listed
    await ws.close()


async def main(url, origin, actions):
    global TOKEN
    ws = None
    for action in actions:
        verb, _, arg = action.partition(":")
        if verb == "token":
            TOKEN = arg
            continue
        if verb == "loop":
            for _ in range(int(arg)):
                await session(url, origin)
            print("looped", arg, flush=True)
            continue
        if verb == "many":
            await asyncio.gather(*(session(url, origin) for _ in range(int(arg))))
            print("many", arg, flush=True)
            continue
        if ws is None:
            ws = await websockets.connect(url, origin=origin, max_size=None, compression=None)
        if verb == "recv":
            frame = await ws.recv()
            if isinstance(frame, bytes):
                print("<b", frame.hex(), flush=True)
            else:
                print("<", frame, flush=True)
        elif verb == "reply":
            while True:
                frame = await ws.recv()
                if fleet_change(frame) is None:
                    break
            print("<", frame, flush=True)
        elif verb == "event":
            while True:
                frame = await ws.recv()
                change = fleet_change(frame)
                if change == arg:
                    print("<", frame, flush=True)
                    break
                if change is None:
                    print("unexpected", frame, flush=True)
        elif verb == "until":
            while True:
                frame = await ws.recv()
                if isinstance(frame, str) and arg in frame:
                    print("<", frame, flush=True)
                    break
        elif verb == "send":
            await ws.send(arg)
        elif verb == "hello":
            await ws.send(hello())
        elif verb == "bin":
            await ws.send(bytes.fromhex(arg))
        elif verb == "big":
            await ws.send(big(int(arg)))
        elif verb == "sleep":
            await asyncio.sleep(int(arg) / 1000)
        elif verb == "mark":
            open(arg, "w").close()
        elif verb == "await":
            import os
            for _ in range(3000):
                if os.path.exists(arg):
                    break
                await asyncio.sleep(0.01)
        elif verb == "closed":
            try:
                frame = await ws.recv()
                print("unexpected", frame, flush=True)
            except websockets.ConnectionClosed as e:
                print("closed", e.rcvd.code if e.rcvd else "none", flush=True)
        else:
            raise SystemExit("unknown action " + action)
    if ws is not None:
        await ws.close()


if __name__ == "__main__":
    signal.alarm(60)  # never outlive a test that forgot it
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
