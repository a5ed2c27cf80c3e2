#!/usr/bin/env python3
"""The real launcher under Xvfb with the accessibility bridge on, used with the keyboard alone:
sign in, find a game in the store, install it. Keys go in through XTEST (xdotool); where the
focus is comes back through the accessibility bus, as a screen reader hears it.

Usage: keyboard_walk.py ORRENTA_GAMES ORRENTA_DEVSTORE
Exits 77 (skipped) when Xvfb, dbus, at-spi2-core, xdotool, xprop or pyatspi are missing.

Only the set-up is ever tried again (a display that lost its race for a number, a launcher that
did not reach the accessibility bus); the walk itself runs once.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
launcher_bin, devstore_bin = sys.argv[1], sys.argv[2]

for tool in ("Xvfb", "dbus-daemon", "dbus-send", "xdotool", "xprop"):
    if shutil.which(tool) is None:
        print(f"SKIP: {tool} is missing (scripts/install-deps)")
        sys.exit(SKIP)
if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
    print("SKIP: at-spi2-core is missing (scripts/install-deps)")
    sys.exit(SKIP)

work = tempfile.mkdtemp(prefix="orrenta-keys-")
children = []  # started here, ended here by their pid


def start(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    children.append(p)
    return p


def wait_for(what, check, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"waited {limit:.0f} s for {what}")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


failed = False
try:
    # The X server, a session bus and the accessibility bus on it.
    # Other X servers may start beside this one: one that lost the race for its display is
    # started again. The server writes its number and the newline in two writes and exits when
    # the second finds the pipe closed, so the pipe stays open until the newline is read.
    xvfb_out = os.path.join(work, "xvfb.out")
    for _ in range(5):
        rfd, wfd = os.pipe()
        xvfb = start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x720x24",
                      "-nolisten", "tcp"], pass_fds=[wfd], stderr=open(xvfb_out, "w"))
        os.close(wfd)
        number = b""
        while not number.endswith(b"\n") and len(number) < 64:
            chunk = os.read(rfd, 64)
            if not chunk:
                break
            number += chunk
        os.close(rfd)
        display = ":" + number.decode().strip()

        def answers():
            if xvfb.poll() is not None or display == ":":
                raise AssertionError("the X server exited")
            return subprocess.run(
                ["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=display),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

        try:
            wait_for("the X server", answers, 10)
            break
        except AssertionError:
            xvfb.terminate()
            xvfb.wait()
    else:
        raise AssertionError("no X server could be started: " + read(xvfb_out)[-2000:])
    bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("AT_SPI_BUS_ADDRESS", None)
    # The accessibility bus's socket is named after the display in the cache folder, which
    # every session of this user on that display number shares: this one gets its own.
    start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
          env=dict(env, XDG_CACHE_HOME=os.path.join(work, "cache")), stderr=subprocess.DEVNULL)
    os.environ.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address)
    try:
        import pyatspi  # noqa: E402 (needs the bus above)
    except ImportError:
        print("SKIP: python3-pyatspi is missing (scripts/install-deps)")
        sys.exit(SKIP)
    # The registry answers once the accessibility bus is up; a launcher started before that
    # would find no bus and leave its bridge off.
    def a11y_address():
        r = subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply",
                            "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=env,
                           capture_output=True, text=True)
        return r.stdout.split('"')[1] if r.returncode == 0 and '"' in r.stdout else None

    a11y = wait_for("the accessibility bus", a11y_address)
    # The registry answers on that bus (started on demand) before any launcher looks for it.
    wait_for("the accessibility registry", lambda: subprocess.run(
        ["dbus-send", "--bus=" + a11y, "--dest=org.a11y.atspi.Registry", "--print-reply",
         "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties.Get",
         "string:org.a11y.atspi.Accessible", "string:ChildCount"], env=env,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0)
    wait_for("the accessibility registry", lambda: pyatspi.Registry.getDesktop(0) is not None)

    # Qt 5's bridge, when it finds org.a11y.Bus on its session bus, turns itself on before its
    # own connection to the accessibility bus is up, and on a busy machine then never registers
    # ("Not connected to D-Bus server"). Given the bus's address on the root window alone, as a
    # program run as root is, it connects first and registers every time: the launcher gets a
    # session bus of its own, without org.a11y.Bus, and the address goes on the root window as
    # an X session's bus launcher puts it there.
    subprocess.run(["xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", a11y],
                   env=env, check=True, timeout=10)
    launcher_bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    launcher_env = dict(env, DBUS_SESSION_BUS_ADDRESS=launcher_bus.stdout.readline().strip())

    store_out = os.path.join(work, "devstore.out")
    port_file = os.path.join(work, "port")
    # Deep Archive's 1 MiB comes slowly enough (20 s) to be paused by the keyboard.
    start([devstore_bin, "--port", "0", "--port-file", port_file, "--large-mib", "1",
           "--large-rate-mib", "0.05"],
          stdout=open(store_out, "w"), stderr=subprocess.STDOUT)
    port = wait_for("the devstore's port", lambda: read(port_file).strip())
    origin = f"http://127.0.0.1:{port}"

    launcher_out = os.path.join(work, "launcher.out")

    def start_launcher():
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        os.mkdir(home, 0o700)
        launcher = start([launcher_bin], stdout=open(launcher_out, "w"),
                         stderr=subprocess.STDOUT,
                         env=dict(launcher_env, HOME=home, QT_QPA_PLATFORM="xcb",
                                  QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                                  ORRENTA_API_BASE_URL=origin + "/games",
                                  ORRENTA_FIREBASE_AUTH_URL=origin + "/firebase",
                                  ORRENTA_FIREBASE_API_KEY="devstore-local-firebase-web-api-key-001"))
        return home, launcher

    from gi.repository import GLib

    def app():
        # The bindings learn of new applications through bus signals, handled only while
        # their main loop turns.
        while GLib.MainContext.default().iteration(False):
            pass
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.clearCache()
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and "orrenta" in (a.name or "").lower():
                return a
        return None

    def focused(node, depth=0):
        """Every accessible that says it has the keyboard focus: a page or a view reports
        the focus of what it holds as well."""
        if node is None or depth > 30:
            return []
        found = []
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                found.append(node.name)
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is None:
                    continue
                # A focused row stands for its list, which does not say it has the focus.
                if child.getRoleName() in ("list item", "table cell"):
                    if child.getState().contains(pyatspi.STATE_FOCUSED):
                        found.append(node.name)
                    continue
                found += focused(child, depth + 1)
        except Exception:
            pass
        return found

    def focus_names():
        # States are cached by the bindings; ask the launcher afresh.
        a = app()
        if a is not None:
            a.clearCache()
        return focused(a)

    def key(*names):
        subprocess.run(["xdotool", "key", "--delay", "60", *names], env=env, check=True)
        time.sleep(0.3)

    def tab_to(name, limit=16):
        seen = [focus_names()]
        for _ in range(limit):
            if name in seen[-1]:
                return
            key("Tab")
            # The next Tab waits until this one has moved the focus: on a busy machine a Tab
            # sent before the last one landed would step past the control looked for.
            before = seen[-1]

            def moved():
                now = focus_names()
                return now if now and now != before else None

            try:
                seen.append(wait_for("the focus to move", moved, 5))
            except AssertionError:
                seen.append(focus_names())
        raise AssertionError(f"Tab never reached {name!r}; it stopped at {seen}")

    # Sign in: the dialog opens with the focus in the e-mail field. The launcher's bridge
    # registers with the registry once it is up; one that did not is started again (set-up,
    # nothing has been checked yet).
    for attempt in range(3):
        home, launcher = start_launcher()
        wait_for("the sign-in dialog", lambda: "showing login" in read(launcher_out))
        try:
            wait_for("the launcher on the accessibility bus", app, 20)
            break
        except AssertionError:
            print(f"the launcher did not show up on the accessibility bus (start {attempt + 1})")
            launcher.terminate()
            launcher.wait()
    else:
        raise AssertionError("the launcher never showed up on the accessibility bus")
    wait_for("the focus in the sign-in dialog", focus_names, 10)
    subprocess.run(["xdotool", "type", "--delay", "20", "demo@orrenta.test"], env=env, check=True)
    key("Tab")
    subprocess.run(["xdotool", "type", "--delay", "20", "demo1234"], env=env, check=True)
    key("Return")

    # The store: Tab to the list, Space on its first row, Tab to Install, Space.
    wait_for("the catalogue", lambda: "GET /games 200" in read(store_out))
    wait_for("the focus in the window", focus_names, 10)
    # Without a window manager nothing hands the new window the X keyboard focus.
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Orrenta Games$",
                    "windowfocus", "--sync"], env=env, check=True, timeout=20)
    tab_to("Games in the store")
    key("space")
    tab_to("Install")
    key("space")
    # The size question, answered with its default Yes; then the download and its Success box.
    wait_for("the size question", lambda: "Yes" in focus_names())
    key("Return")
    wait_for("the installation's start", lambda: "Starting download for: starter-quest"
             in read(launcher_out))
    wait_for("the end of the download", lambda: "Download finished: True - starter-quest"
             in read(launcher_out))
    wait_for("the Success box", lambda: "OK" in focus_names())
    key("Return")

    db = json.loads(read(os.path.join(home, ".local/share/OrrentaGamesLauncher/"
                                            "installed_games.json")) or "{}")
    assert "starter-quest" in db, f"Starter Quest was not recorded: {db}"

    # After the Success box the next Space must do no harm: the focus is not on Logout.
    wait_for("the focus back in the window", focus_names, 10)
    assert "Logout" not in focus_names(), f"the focus fell onto Logout: {focus_names()}"

    # The card's button as a screen reader holds it: one object, named by its text after
    # every change (Install was heard above), with a description that changes with it.
    def find_button(node, name, depth=0):
        if node is None or depth > 30:
            return None
        try:
            if node.getRoleName() == "push button" and node.name == name:
                return node
            for i in range(node.childCount):
                found = find_button(node.getChildAtIndex(i), name, depth + 1)
                if found is not None:
                    return found
        except Exception:
            pass
        return None

    button = wait_for("the card's button named Show in Library",
                      lambda: find_button(app(), "Show in Library"), 10)
    installed_description = button.description
    # Without a window manager the closed box leaves the X keyboard focus nowhere.
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Orrenta Games$",
                    "windowfocus", "--sync"], env=env, check=True, timeout=20)
    # Install stays enabled, so the focus may still be on the card's button: into the list
    # from Refresh (the list reports its current row as focused also when it is not).
    tab_to("Refresh store")
    key("Tab")
    key("Down")  # Gilded Crown, $4.99
    key("space")
    wait_for("the card's button named Buy - $4.99", lambda: button.name == "Buy - $4.99", 10)
    assert button.description and button.description != installed_description, \
        f"the description did not follow the text: {button.description!r}"
    key("Up")
    key("space")
    wait_for("the card's button named Show in Library again",
             lambda: button.name == "Show in Library", 10)
    print("ok: signed in, picked Starter Quest and installed it with the keyboard alone")

    # Deep Archive, the fourth row, then Pause beside the progress bar; the same button then
    # offers Resume. A closed box takes the X keyboard focus with it.
    def focus_window():
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                        "^Orrenta Games$", "windowfocus", "--sync"], env=env, check=True,
                       timeout=20)

    focus_window()
    # The list reports its current row as focused also when it is not: step in from Refresh.
    tab_to("Refresh store")
    key("Tab")
    key("Down", "Down", "Down")
    key("space")
    tab_to("Install")
    key("space")
    wait_for("the size question", lambda: "Yes" in focus_names())
    key("Return")
    wait_for("the second download's start", lambda: "Starting download for: deep-archive"
             in read(launcher_out))
    focus_window()
    tab_to("Pause")
    key("space")
    wait_for("the pause", lambda: "Download paused for: deep-archive" in read(launcher_out))
    wait_for("Resume in the focus", lambda: "Resume" in focus_names(), 10)
    print("ok: paused a download with the keyboard and found Resume in its place")

    # The library: back on Starter Quest, the store card's "Show in Library" turns the page to
    # the installed game; the order box, the list and the card's second row of buttons are each
    # reached by Tab.
    focus_window()
    tab_to("Refresh store")
    key("Tab")
    key("Up", "Up", "Up")
    key("space")
    tab_to("Show in Library")
    key("space")
    # On Linux Qt names a combo box by its current choice (its label comes as a relation).
    tab_to("Name")
    tab_to("Installed games")
    for name in ("Launch options", "Add to desktop", "Add to application menu"):
        tab_to(name)
    print("ok: reached the library's order box and the card's launch options and shortcuts")

    # Move… in the same card.
    tab_to("Move the game to another folder", limit=30)
    print("ok: reached Move… in the library card")

    # Settings, from the header: open it, walk its controls, leave it with Escape.
    focus_window()
    tab_to("Settings", limit=30)
    key("space")
    wait_for("the Settings dialog", lambda: "Install games to" in focus_names())
    # The connections box is heard by its value, "Automatic" by default.
    for name in ("Choose the install folder", "Limit download speed", "Automatic"):
        tab_to(name)
    key("Escape")
    focus_window()
    wait_for("the window after Settings", lambda: "Settings" in focus_names())
    print("ok: reached Settings and its controls")
except AssertionError as e:
    failed = True
    print(f"FAIL: {e}")
    print("--- launcher output\n" + read(os.path.join(work, "launcher.out"))[-4000:])
finally:
    for p in reversed(children):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failed else 0)
