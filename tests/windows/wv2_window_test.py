#!/usr/bin/env python3
"""The Windows window under wine: the runtime check with its message boxes, the
bootstrapper's download from a loopback server, the "[WebView2 Error]" exit, and the
window's frame measured under Xvfb at 96 and 144 DPI.

    wv2_window_test.py <folder with wv2_host.exe and wv2_stand_in_installer.exe>

Needs wine with a prefix (WINEPREFIX; scripts/lib/windows.sh's with_wine sets one up),
Xvfb, xdotool, xwininfo, xprop. Ends with code 0 when every case passed.
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(sys.argv[1])
HOST = os.path.join(BUILD, "wv2_host.exe")
STAND_IN = os.path.join(BUILD, "wv2_stand_in_installer.exe")

CLIENT_KEY = r"Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
PLACES = {
    "HKCU": r"HKCU" + "\\" + CLIENT_KEY,
    "HKLM32": r"HKLM\Software\Wow6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    "HKLM64": r"HKLM" + "\\" + CLIENT_KEY,
}
MISSING = ("box|Missing Requirements|The WebView2 runtime is required. Press Ok to download and install. "
           "Note: The installer will download silently so please wait.|1")
OUTDATED = ("box|Missing Requirements|The WebView2 runtime needs updating. Press Ok to download and install. "
            "Note: The installer will download silently so please wait.|1")
INSTALL_FAILED = "box|Error|The runtime failed to install correctly. Please try again.|10"
NO_FILES = ("[WebView2 Error] cannot find the WebView2 runtime's files: no EBWebView value under HKLM or HKCU "
            r"Software\Microsoft\EdgeUpdate\ClientState")

failures = []


def check(name, actual, expected):
    if actual != expected:
        failures.append(name)
        print(f"FAIL {name}\n  expected: {expected!r}\n  actual:   {actual!r}")
    else:
        print(f"ok   {name}", flush=True)


def wine(*args, env=None, timeout=60):
    return subprocess.run(["wine", *args], capture_output=True, text=True, env=env, timeout=timeout)


def reg(*args):
    subprocess.run(["wine", "reg", *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


def clear_versions():
    for key in PLACES.values():
        reg("delete", key, "/f")


class Installer(http.server.BaseHTTPRequestHandler):
    """Serves the stand-in installer at /setup.exe; anything else is 404."""

    requests = []

    def do_GET(self):
        Installer.requests.append(self.path)
        if self.path != "/setup.exe":
            self.send_error(404)
            return
        with open(STAND_IN, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def runtime_cases(base):
    mark_dir = tempfile.mkdtemp(prefix="wv2-mark-")
    # name, versions written (place -> pv), box answers, stand-in exit code, url path,
    # expected stdout lines, expected stderr, expected exit code, installer run?
    cases = [
        ("no runtime, Cancel", {}, "cancel", 0, "/setup.exe",
         [MISSING], "Error: WebView2 runtime not installed\n", 0, False),
        ("no runtime, OK, installer succeeds", {}, "ok", 0, "/setup.exe",
         [MISSING, NO_FILES], "", 1, True),
        ("no runtime, OK, installer exits 3", {}, "ok ok", 3, "/setup.exe",
         [MISSING, INSTALL_FAILED, NO_FILES], "", 1, True),
        ("no runtime, OK, download fails", {}, "ok ok", 0, "/missing.exe",
         [MISSING, f"box|Error|failed to download {base}/missing.exe: bad status: 404|10"],
         f"Error: failed to download {base}/missing.exe: bad status: 404\n", 0, False),
        ("older runtime per user, Cancel", {"HKCU": "90.0.818.66"}, "cancel", 0, "/setup.exe",
         [OUTDATED], "Error: WebView2 runtime not installed\n", 0, False),
        ("older runtime per machine (32-bit view), Cancel", {"HKLM32": "94.0.992.30"}, "cancel", 0, "/setup.exe",
         [OUTDATED], "Error: WebView2 runtime not installed\n", 0, False),
        ("version 0.0.0.0 counts as missing", {"HKCU": "0.0.0.0"}, "cancel", 0, "/setup.exe",
         [MISSING], "Error: WebView2 runtime not installed\n", 0, False),
        ("minimum version per user, no runtime files", {"HKCU": "94.0.992.31"}, "", 0, "/setup.exe",
         [NO_FILES], "", 1, False),
        ("new runtime per machine (64-bit view)", {"HKLM64": "120.0.2210.91"}, "", 0, "/setup.exe",
         [NO_FILES], "", 1, False),
        ("old per machine, new per user: the newest counts", {"HKLM32": "86.0.616.0", "HKCU": "131.0.2903.70"},
         "", 0, "/setup.exe", [NO_FILES], "", 1, False),
    ]
    for name, versions, answers, exit_code, path, out, err, code, installs in cases:
        clear_versions()
        for place, version in versions.items():
            reg("add", PLACES[place], "/v", "pv", "/t", "REG_SZ", "/d", version, "/f")
        mark = os.path.join(mark_dir, "ran")
        if os.path.exists(mark):
            os.remove(mark)
        env = dict(os.environ, KESTRUNE_BOX_ANSWERS=answers, KESTRUNE_STAND_IN_EXIT=str(exit_code),
                   KESTRUNE_STAND_IN_MARK=subprocess.run(["winepath", "-w", mark], capture_output=True,
                                                         text=True).stdout.strip())
        result = wine(HOST, "run", base + path, env=env)
        check(f"{name}: message boxes and output", result.stdout.splitlines(), out)
        check(f"{name}: standard error", result.stderr, err)
        check(f"{name}: exit code", result.returncode, code)
        check(f"{name}: installer ran", os.path.exists(mark), installs)
        if installs:
            with open(mark, encoding="utf-8", errors="replace") as f:
                ran_as = f.read().strip()
            check(f"{name}: installer's name", ran_as.rsplit("\\", 1)[-1], "MicrosoftEdgeWebview2Setup.exe")
            local = subprocess.run(["winepath", "-u", ran_as], capture_output=True, text=True).stdout.strip()
            check(f"{name}: installer deleted afterwards", os.path.exists(local), False)
    clear_versions()


def start_xvfb():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        display = ":" + f.readline().strip()
    return xvfb, display


def restart_wine(display=None):
    """Wine reads the screen and its DPI when its services start: restart them."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    # Output on /dev/null: the server and wine's services stay up and would hold a pipe.
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], **quiet)
    subprocess.run(["wineserver", "-w"], **quiet)
    subprocess.run(["wineserver", "-p"], **quiet)
    subprocess.run(["wineboot", "--init"], **quiet)
    return env


def x(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True).stdout


def frame_cases(display):
    try:
        # The icons come from the executable's icon group in the sizes the DPI asks for.
        for dpi, width, height, icons in [(96, 440, 700, (16, 32)), (144, 660, 1050, (24, 48))]:
            if dpi == 96:
                reg("delete", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/f")
            else:
                reg("add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")
            env = restart_wine(display)
            host = subprocess.Popen(["wine", HOST, "frame"], env=env, stdout=subprocess.PIPE, text=True)
            try:
                check(f"{dpi} DPI: window shown", host.stdout.readline().strip(), "shown")
                window = ""
                for _ in range(50):
                    window = x(env, "xdotool", "search", "--name", "^Kestrune Launcher$").split()
                    if window:
                        break
                    time.sleep(0.2)
                window = window[0] if window else "0"
                time.sleep(0.5)
                info = x(env, "xwininfo", "-id", window)
                field = lambda label: int(next(l.split(":")[1] for l in info.splitlines() if label in l))
                check(f"{dpi} DPI: size", (field("Width"), field("Height")), (width, height))
                check(f"{dpi} DPI: centred", (field("Absolute upper-left X"), field("Absolute upper-left Y")),
                      ((1920 - width) // 2, (1200 - height) // 2))
                props = x(env, "xprop", "-id", window, "_MOTIF_WM_HINTS", "WM_NAME")
                hints = props.split("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ")[1].splitlines()[0].split(", ")
                functions, decorations = int(hints[1], 16), int(hints[2], 16)
                check(f"{dpi} DPI: no frame, no title bar", decorations, 0)
                check(f"{dpi} DPI: neither resizable nor maximisable", functions & (0x2 | 0x10), 0)
                check(f"{dpi} DPI: movable, minimisable, closable", functions & (0x4 | 0x8 | 0x20), 0x4 | 0x8 | 0x20)
                check(f"{dpi} DPI: title", 'WM_NAME(STRING) = "Kestrune Launcher"' in props, True)
                icon = x(env, "xprop", "-id", window, "-notype", "_NET_WM_ICON")
                check(f"{dpi} DPI: the executable's icon", [f"Icon ({n} x {n}):" in icon for n in icons], [True, True])
            finally:
                host.kill()
                host.wait()
    finally:
        reg("delete", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/f")


def real_box_cases(base):
    """The box itself on the screen: its caption, and Escape answering Cancel."""
    clear_versions()
    host = subprocess.Popen(["wine", HOST, "run", base + "/setup.exe", "real"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        box = []
        for _ in range(100):
            box = x(os.environ, "xdotool", "search", "--name", "^Missing Requirements$").split()
            if box or host.poll() is not None:
                break
            time.sleep(0.2)
        check("real box: \"Missing Requirements\" on the screen", len(box), 1)
        check("real box: no launcher window meanwhile",
              x(os.environ, "xdotool", "search", "--name", "^Kestrune Launcher$").split(), [])
        if box:
            x(os.environ, "xdotool", "windowactivate", "--sync", box[0])
            x(os.environ, "xdotool", "key", "--window", box[0], "Escape")
        out, err = host.communicate(timeout=30)
        check("real box: Escape is Cancel", (err.replace("\r", ""), host.returncode),
              ("Error: WebView2 runtime not installed\n", 0))
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


def main():
    # The web view comes after the window, so the runtime cases need a display as well.
    xvfb, display = start_xvfb()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Installer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        os.environ.update(restart_wine(display))
        runtime_cases(f"http://127.0.0.1:{server.server_address[1]}")
        real_box_cases(f"http://127.0.0.1:{server.server_address[1]}")
        frame_cases(display)
    finally:
        server.shutdown()
        restart_wine(None)
        xvfb.terminate()
        xvfb.wait()
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
