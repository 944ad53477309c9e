#!/usr/bin/env python3
"""Start-up figures of the keyer: time from process start to the main window
shown and to the first frame on the card, over several runs.

Runs build/bin/halvorn with KORVANE_DEBUG=1 on the current display (or a
private Xvfb), a fresh settings folder and the demo page served on loopback,
and reads the keyer's own debug lines:
  "CHalvornDlg: main window shown"          the window is mapped
  "SoftCard: first frame displayed"          the card took its first frame
"""
import http.server, os, shutil, socketserver, statistics, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYER = os.path.join(ROOT, "build", "bin", "halvorn")
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=os.path.join(ROOT, "resources", "demo"), **kwargs)

    def log_message(self, *args):
        pass


def one_run(url, display):
    data = tempfile.mkdtemp(prefix="korvane-bench.")
    env = dict(os.environ, KORVANE_DEBUG="1", XDG_DATA_HOME=data, DISPLAY=display)
    start = time.monotonic()
    proc = subprocess.Popen([KEYER, "url=" + url], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    shown = frame = None
    deadline = start + 60
    try:
        for line in proc.stderr:
            now = time.monotonic()
            if shown is None and "main window shown" in line:
                shown = now - start
            if frame is None and "first frame displayed" in line:
                frame = now - start
            if (shown is not None and frame is not None) or now > deadline:
                break
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(data, ignore_errors=True)
    return shown, frame


def main():
    xvfb = None
    display = os.environ.get("DISPLAY", "")
    if not display:
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        display = ":" + os.read(read, 16).decode().strip()
    server = socketserver.TCPServer(("127.0.0.1", 0), QuietHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/lower_third.html" % server.server_address[1]
    shown, frames = [], []
    try:
        for _ in range(RUNS):
            s, f = one_run(url, display)
            if s is not None:
                shown.append(s * 1000)
            if f is not None:
                frames.append(f * 1000)
    finally:
        server.shutdown()
        if xvfb:
            xvfb.kill()

    def report(name, values):
        if values:
            print("%-28s runs %d  median %7.1f ms  min %7.1f ms  max %7.1f ms"
                  % (name, len(values), statistics.median(values), min(values), max(values)))
        else:
            print("%-28s no figure (the line never came)" % name)

    report("start -> main window shown", shown)
    report("start -> first card frame", frames)


if __name__ == "__main__":
    main()
