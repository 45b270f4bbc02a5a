#!/usr/bin/env python3
"""Opens a page in headless chromium and drives it over the DevTools
protocol (on a pipe: no port, no network): collects what the page writes to
its console and every exception, reads the lanes and the marked messages,
hovers over the first marked message and clicks it, and saves a screenshot.
Prints one JSON object.  Usage: browse.py CHROMIUM PAGE SCREENSHOT PROFILE_DIR"""
import base64, json, os, subprocess, sys

chromium, page, shot, profile = sys.argv[1:5]
r_parent, w_child = os.pipe()   # chromium writes its answers to fd 4
r_child, w_parent = os.pipe()   # and reads commands from fd 3
args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1600,640"]
if os.getuid() == 0:
    args.append("--no-sandbox")

def child_fds():
    os.dup2(r_child, 3)
    os.dup2(w_child, 4)

proc = subprocess.Popen(args + ["about:blank"], pass_fds=(3, 4), preexec_fn=child_fds,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(r_child)
os.close(w_child)
out = os.fdopen(w_parent, "wb", buffering=0)
inp = os.fdopen(r_parent, "rb", buffering=0)
buf = b""
next_id = 0
console = []

def read_message():
    """The next message; console output and exceptions are kept on the way."""
    global buf
    while b"\0" not in buf:
        chunk = inp.read(65536)
        if not chunk:
            raise SystemExit("chromium closed the pipe")
        buf += chunk
    msg, buf = buf.split(b"\0", 1)
    m = json.loads(msg)
    method = m.get("method")
    if method == "Runtime.consoleAPICalled":
        console.append(" ".join(str(a.get("value", a.get("description", ""))) for a in m["params"]["args"]))
    elif method == "Runtime.exceptionThrown":
        d = m["params"]["exceptionDetails"]
        console.append("exception: " + d.get("exception", {}).get("description", d.get("text", "")))
    elif method == "Log.entryAdded":
        console.append("log: " + m["params"]["entry"].get("text", ""))
    return m

def call(method, params=None, session=None):
    global next_id
    next_id += 1
    msg = {"id": next_id, "method": method, "params": params or {}}
    if session:
        msg["sessionId"] = session
    out.write(json.dumps(msg).encode() + b"\0")
    while True:
        m = read_message()
        if m.get("id") == next_id:
            if "error" in m:
                raise SystemExit(method + ": " + json.dumps(m["error"]))
            return m["result"]

def wait_event(name, session):
    while True:
        m = read_message()
        if m.get("method") == name and m.get("sessionId") == session:
            return m

target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
call("Runtime.enable", session=session)
call("Log.enable", session=session)
call("Page.enable", session=session)
call("Page.navigate", {"url": "file://" + os.path.abspath(page)}, session=session)
wait_event("Page.loadEventFired", session)

def evaluate(expr):
    r = call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session=session)
    return r["result"].get("value")

result = {
    "ready": evaluate("document.body.dataset.ready === '1'"),
    "lanes": evaluate("[...document.querySelectorAll('.lane')].map(l => l.dataset.lane + ':' + "
                      "[...l.querySelectorAll('.row')].map(r => r.dataset.run).join('+'))"),
    "marked": evaluate("document.querySelectorAll('.msg.diff').length"),
    "differences": evaluate("[...document.querySelectorAll('#differences li')].map(li => li.textContent)"),
    "tip": evaluate("(() => { const m = document.querySelector('.msg.diff');"
                    " m.dispatchEvent(new MouseEvent('mouseenter', {clientX: 10, clientY: 10}));"
                    " return document.getElementById('tip').textContent; })()"),
    "bytes": evaluate("(() => { document.querySelector('.msg.diff').click();"
                      " return document.getElementById('bytes').textContent; })()"),
}
# How long from the navigation until the page had drawn everything.
result["ready_ms"] = evaluate("Number(document.body.dataset.readyMs)")
# Zoom: the axis follows (its first two ticks' labels before and after).
ticks = "[...document.querySelectorAll('.tick')].slice(0, 2).map(t => t.textContent)"
result["ticks"] = evaluate(ticks)
evaluate("document.getElementById('zoom-in').click(); document.getElementById('zoom-in').click()")
result["ticks_zoomed"] = evaluate(ticks)
# Filter: the PBX's markers hidden and shown again.
visible = "[...document.querySelectorAll('.msg')].filter(m => m.style.display !== 'none').length"
result["visible"] = evaluate(visible)
evaluate("(() => { const b = document.querySelector('[data-filter=\"lane:pbx\"]');"
         " b.click(); })()")
result["visible_without_pbx"] = evaluate(visible)
result["pbx_left"] = evaluate("[...document.querySelectorAll('.msg.pbx')]"
                              ".filter(m => m.style.display !== 'none').length")
evaluate("document.querySelector('[data-filter=\"lane:pbx\"]').click()")
# A difference's line jumps to its marker, which is then in view.
result["jumped"] = evaluate(
    "(() => { const li = document.querySelector('#differences li'); li.click();"
    " const m = document.querySelector('.msg.current'); if (!m) return false;"
    " const v = document.getElementById('timeline').getBoundingClientRect();"
    " const r = m.getBoundingClientRect(); return r.left >= v.left && r.right <= v.right; })()")
png = call("Page.captureScreenshot", {"format": "png"}, session=session)["data"]
with open(shot, "wb") as f:
    f.write(base64.b64decode(png))
result["console"] = console
call("Browser.close")
proc.wait(timeout=30)
print(json.dumps(result))
