#!/usr/bin/python3 -I
# velk-screen: what the window in front offers to screen readers (AT-SPI), one element a line with
# the point to click; or, with --find, the point of one named control. Always exits with 0 and
# prints one of its documented outputs.
import difflib
import re
import subprocess
import sys
import time

DEADLINE = time.monotonic() + 4.0
MAX_NODES = 6000
MAX_CHILDREN = 300
MAX_CELLS = 40
OWN_PARTS = {"xfwm4", "xfdesktop", "xfce4-panel", "wrapper-2.0", "xfce4-notifyd", "xfsettingsd",
             "xfce4-session", "Thunar-daemon"}
ROLE_WORDS = [
    ("PUSH_BUTTON", "button"), ("TOGGLE_BUTTON", "toggle"), ("CHECK_BOX", "checkbox"),
    ("RADIO_BUTTON", "radio"), ("MENU", "menu"), ("MENU_ITEM", "item"), ("CHECK_MENU_ITEM", "item"),
    ("RADIO_MENU_ITEM", "item"), ("COMBO_BOX", "combo"), ("ENTRY", "entry"),
    ("PASSWORD_TEXT", "password"), ("SPIN_BUTTON", "spin"), ("SLIDER", "slider"), ("PAGE_TAB", "tab"),
    ("LINK", "link"), ("LIST_ITEM", "row"), ("TREE_ITEM", "row"), ("TABLE_CELL", "cell"),
    ("ICON", "icon"), ("LABEL", "text"), ("STATIC", "text"), ("HEADING", "heading"),
    ("TEXT", "textbox"), ("PARAGRAPH", "textbox"), ("DOCUMENT_TEXT", "document"),
    ("TERMINAL", "terminal"), ("DIALOG", "dialog"), ("ALERT", "dialog"), ("FILE_CHOOSER", "dialog"),
]
EDITABLE = {"entry", "password", "spin", "textbox", "document", "terminal", "combo"}
NEED_TEXT = {"text", "heading", "row", "cell", "icon", "item", "link", "menu", "tab", "dialog"}
WINDOW_ROLES = ("FRAME", "DIALOG", "ALERT", "FILE_CHOOSER", "WINDOW")
MORE = "… more elements not listed (scroll, or open the part you need)"


def clean(text, limit=80):
    text = re.sub(r"\s+", " ", (text or "").replace("\ufffc", " ")).strip()
    if len(text) > limit:
        text = text[:limit - 1] + "…"
    return text


def norm(text):
    text = (text or "").lower().replace("_", "").replace("&", "")
    text = "".join(c if c.isalnum() else " " for c in text)
    return " ".join(text.split())


def xdotool(*args):
    try:
        out = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=3)
        return out.stdout.strip()
    except Exception:
        return ""


class Screen:
    def __init__(self, atspi):
        self.A = atspi
        self.words = {}
        for role, word in ROLE_WORDS:
            value = getattr(atspi.Role, role, None)
            if value is not None:
                self.words[int(value)] = word
        self.window_roles = {int(getattr(atspi.Role, r)) for r in WINDOW_ROLES if hasattr(atspi.Role, r)}

    def word(self, node):
        try:
            return self.words.get(int(node.get_role()))
        except Exception:
            return None

    def has(self, node, state):
        try:
            return node.get_state_set().contains(getattr(self.A.StateType, state))
        except Exception:
            return False

    def text_of(self, node):
        try:
            iface = node.get_text_iface()
            if iface is None:
                return ""
            count = self.A.Text.get_character_count(iface)
            return self.A.Text.get_text(iface, 0, min(count, 400)) or ""
        except Exception:
            return ""

    def box(self, node):
        try:
            r = node.get_extents(self.A.CoordType.SCREEN)
            return r.x, r.y, r.width, r.height
        except Exception:
            return 0, 0, 0, 0

    def front_window(self):
        pid = xdotool("getactivewindow", "getwindowpid")
        title = xdotool("getactivewindow", "getwindowname")
        try:
            pid = int(pid)
        except ValueError:
            pid = 0
        best, best_rank = None, 0
        try:
            desktop = self.A.get_desktop(0)
            apps = desktop.get_child_count()
        except Exception:
            return None, ""
        for i in range(apps):
            if time.monotonic() > DEADLINE:
                break
            try:
                app = desktop.get_child_at_index(i)
                app_name = app.get_name() or ""
                if app_name in OWN_PARTS:
                    continue
                app_pid = app.get_process_id()
                count = app.get_child_count()
            except Exception:
                continue
            for j in range(min(count, MAX_CHILDREN)):
                try:
                    win = app.get_child_at_index(j)
                    if int(win.get_role()) not in self.window_roles or not self.has(win, "SHOWING"):
                        continue
                    name = win.get_name() or ""
                except Exception:
                    continue
                active = self.has(win, "ACTIVE")
                rank = 3 if active else 1
                if pid and app_pid == pid:
                    rank = 5 if (title and name == title) or active else 4
                if rank >= best_rank:
                    best, best_rank = (win, app_name), rank
        if best is None:
            return None, ""
        return best

    def walk(self, window):
        """Yields (node, word) depth first in child order; sets self.cut when limits stopped it."""
        self.cut = False
        seen = 0
        stack = [window]
        while stack:
            node = stack.pop()
            seen += 1
            if seen > MAX_NODES or time.monotonic() > DEADLINE:
                self.cut = True
                return
            if node is not window and not self.has(node, "SHOWING"):
                continue
            if node is not window:
                yield node, self.word(node)
            try:
                count = min(node.get_child_count(), MAX_CHILDREN)
                children = [node.get_child_at_index(k) for k in range(count)]
            except Exception:
                children = []
            for child in reversed(children):
                if child is not None:
                    stack.append(child)


def listing(screen, max_lines):
    window, app = screen.front_window()
    if window is None:
        print("NO_WINDOW")
        return
    try:
        title = clean(window.get_name(), 100)
    except Exception:
        title = ""
    head = f'Window: "{title}"'
    if app and app.lower() not in title.lower():
        head += f" ({clean(app, 40)})"
    lines, left_out, cells, last_name = [], False, 0, None
    for node, word in screen.walk(window):
        if word is None:
            continue
        try:
            name = clean(node.get_name())
        except Exception:
            continue
        value = ""
        if word in EDITABLE:
            value = clean(screen.text_of(node), 160 if word in ("textbox", "document", "terminal") else 80)
        elif not name:
            name = clean(screen.text_of(node))
            if not name:
                try:
                    name = clean(node.get_description())
                except Exception:
                    name = ""
        if not name and not value and word in NEED_TEXT:
            continue
        x, y, w, h = screen.box(node)
        if w <= 0 or h <= 0 or x + w <= 0 or y + h <= 0:
            continue
        if word == "cell":
            cells += 1
            if cells > MAX_CELLS:
                left_out = True
                continue
        if word == "text" and name and name == last_name:
            continue
        last_name = name
        if len(lines) >= max_lines:
            left_out = True
            continue
        flags = []
        if screen.has(node, "FOCUSED"):
            flags.append("focused")
        if screen.has(node, "CHECKED") or screen.has(node, "PRESSED"):
            flags.append("on")
        if screen.has(node, "SELECTED"):
            flags.append("selected")
        if word not in ("text", "heading", "dialog") and not screen.has(node, "SENSITIVE"):
            flags.append("disabled")
        line = word
        if name:
            line += f' "{name}"'
        if value:
            line += f' = "{value}"'
        line += f" {x + w // 2},{y + h // 2}"
        if flags:
            line += f" ({', '.join(flags)})"
        lines.append(line)
    print(head)
    if not lines:
        print("NO_ELEMENTS")
        return
    print("\n".join(lines))
    if left_out or screen.cut:
        print(MORE)


def find(screen, query, edit_only):
    window, _ = screen.front_window()
    if window is None:
        print("NO_WINDOW")
        return
    want = norm(query)
    names, best, best_score = [], None, None
    for node, word in screen.walk(window):
        if word is None or word in ("dialog", "document", "terminal"):
            continue
        if edit_only and word not in EDITABLE:
            continue
        try:
            name = node.get_name() or ""
        except Exception:
            continue
        if not name and word in ("text", "heading", "row", "cell", "link", "item", "tab"):
            name = screen.text_of(node)
        key = norm(name)
        if not key:
            continue
        names.append(clean(name, 40))
        if not want:
            continue
        if key == want:
            score = 4
        elif key.startswith(want):
            score = 3
        elif want in key:
            score = 2
        elif all(part in key for part in want.split()):
            score = 1
        else:
            continue
        if word not in ("text", "heading"):
            score += 0.5
        if not screen.has(node, "SENSITIVE"):
            score -= 1
        x, y, w, h = screen.box(node)
        if w <= 0 or h <= 0:
            continue
        if best_score is None or score > best_score:
            best, best_score = (x + w // 2, y + h // 2, word, name), score
    if best is not None:
        x, y, word, name = best
        print(f'AT {x},{y} {word} "{clean(name, 60)}"')
        return
    unique = list(dict.fromkeys(names))
    close = sorted(((difflib.SequenceMatcher(None, want, norm(n)).ratio(), i, n) for i, n in enumerate(unique)),
                   key=lambda t: (-t[0], t[1]))
    near = [n for ratio, _, n in close if ratio >= 0.3][:6] or unique[:6]
    print("NEAR: " + " | ".join(near))


def main():
    args = sys.argv[1:]
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        Atspi.set_timeout(1000, -1)
    except Exception:
        print("NO_ATSPI")
        return
    screen = Screen(Atspi)
    if args and args[0] == "--find":
        find(screen, args[1] if len(args) > 1 else "", len(args) > 2 and args[2] == "edit")
        return
    max_lines = int(args[0]) if args and args[0].isdigit() else 90
    listing(screen, max_lines)


if __name__ == "__main__":
    try:
        main()
    except Exception:
        print("NO_WINDOW")
    sys.exit(0)
