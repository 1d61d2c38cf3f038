"""Drives a real browser against an agent: serves a small control page from
http://localhost:5173 (a development origin), opens it in headless Chromium, and prints
what the page recorded of its session once the page closed its WebSocket.

usage: chromium_drive.py AGENT_PORT TOKEN SCRATCH_DIR
prints: the page's record, e.g. "welcome ready recipes=12 closed", or "busy" when port
5173 is taken by something else, or "timeout: ..." when the page never finished.
"""

import asyncio
import functools
import http.server
import json
import os
import signal
import socketserver
import subprocess
import sys
import threading
import time
import urllib.request

import websockets

PAGE = """<!doctype html>
<html><body><pre id="out">pending</pre><script>
const out = document.getElementById('out');
const log = [];
const show = () => { out.textContent = log.join(' '); };
const ws = new WebSocket('ws://127.0.0.1:%(port)s/ws');
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  log.push(m.type + (m.error ? ':' + m.error.code : ''));
  if (m.type === 'welcome') ws.send(JSON.stringify({type: 'hello', protocol_version: 4, token: '%(token)s'}));
  else if (m.type === 'ready') ws.send(JSON.stringify({type: 'list_recipes', id: 1}));
  else if (m.type === 'recipes') { log.push('recipes=' + m.recipes.length); ws.close(); }
  show();
};
ws.onerror = () => { log.push('error'); show(); };
ws.onclose = () => { log.push('closed'); show(); };
</script></body></html>
"""


class Server(socketserver.TCPServer):
    allow_reuse_address = True


def serve_page(directory):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    handler.log_message = lambda *args: None
    httpd = Server(("127.0.0.1", 5173), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


async def page_text(devtools_port, deadline):
    while time.time() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % devtools_port, timeout=2) as r:
                pages = [p for p in json.load(r) if p.get("type") == "page"]
            if pages:
                break
        except OSError:
            pass
        await asyncio.sleep(0.1)
    else:
        return "timeout: no page"
    async with websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None) as dt:
        n = 0
        text = ""
        while time.time() < deadline:
            n += 1
            await dt.send(json.dumps({"id": n, "method": "Runtime.evaluate",
                                      "params": {"expression": "document.getElementById('out') ? "
                                                               "document.getElementById('out').textContent : ''"}}))
            while True:
                reply = json.loads(await dt.recv())
                if reply.get("id") == n:
                    break
            text = reply.get("result", {}).get("result", {}).get("value", "")
            if text.endswith("closed"):
                return text
            await asyncio.sleep(0.1)
        return "timeout: " + text


def main(port, token, scratch):
    signal.alarm(90)
    site = os.path.join(scratch, "site")
    os.makedirs(site, exist_ok=True)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(PAGE % {"port": port, "token": token})
    try:
        httpd = serve_page(site)
    except OSError:
        print("busy")
        return
    profile = os.path.join(scratch, "profile")
    chromium = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--remote-debugging-port=0", "--user-data-dir=" + profile, "http://localhost:5173/index.html"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        active = os.path.join(profile, "DevToolsActivePort")
        while not os.path.exists(active) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)
        with open(active) as f:
            devtools_port = int(f.readline())
        print(asyncio.run(page_text(devtools_port, deadline)))
    finally:
        chromium.terminate()
        try:
            chromium.wait(10)
        except subprocess.TimeoutExpired:
            chromium.kill()
            chromium.wait()
        httpd.shutdown()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
