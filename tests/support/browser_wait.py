"""Opens a page in headless Chromium and prints its body's open tag once the
page has set data-done on its body: a page whose work ends on events (media
loaded, a seek done) is read when it is done, however slow the machine.

Talks to the browser over --remote-debugging-pipe (descriptors 3 and 4), so
no port is shared with anything. Usage: browser_wait.py PROFILE_DIR URL
[CHROMIUM_FLAG...]. Exits 1 when the browser goes away or after 300 s
without the page being done (a guard against a hang, not a timing check).
"""
import json
import os
import subprocess
import sys
import time


def main():
    profile, url, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()

    def child():
        os.dup2(to_browser_r, 3)
        os.dup2(from_browser_w, 4)

    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
         "--remote-debugging-pipe", "--user-data-dir=" + profile] + flags + [url],
        pass_fds=(3, 4), preexec_fn=child, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    os.close(to_browser_r)
    os.close(from_browser_w)
    out = os.fdopen(to_browser_w, "wb", buffering=0)
    inp = os.fdopen(from_browser_r, "rb", buffering=0)
    pending = b""
    ids = [0]

    def call(method, params=None, session=None):
        ids[0] += 1
        message = {"id": ids[0], "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        out.write(json.dumps(message).encode() + b"\0")
        nonlocal pending
        while True:
            while b"\0" not in pending:
                data = inp.read(65536)
                if not data:
                    raise SystemExit("the browser went away")
                pending += data
            raw, pending = pending.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == ids[0]:
                return reply.get("result", {})

    try:
        deadline = time.monotonic() + 300
        session = None
        while session is None:
            for target in call("Target.getTargets")["targetInfos"]:
                if target["type"] == "page":
                    session = call("Target.attachToTarget",
                                   {"targetId": target["targetId"], "flatten": True})["sessionId"]
                    break
            else:
                time.sleep(0.05)
        expression = ("document.body && document.body.hasAttribute('data-done') ? "
                      "document.body.outerHTML.slice(0, document.body.outerHTML.indexOf('>') + 1)"
                      " : ''")
        while time.monotonic() < deadline:
            value = call("Runtime.evaluate", {"expression": expression},
                         session).get("result", {}).get("value", "")
            if value:
                print(value)
                return 0
            time.sleep(0.05)
        print("the page was not done in 300 s", file=sys.stderr)
        return 1
    finally:
        try:
            call("Browser.close")
        except BaseException:
            browser.kill()
        browser.wait()


if __name__ == "__main__":
    sys.exit(main())
