#!/usr/bin/env python3
"""jlflash is a front end of its own: it carries no part of the app's shell and needs no GLib,
GTK or WebKit library.

    check_no_shell.py CLEAN_BINARY... --control SHELL_BINARY

Each CLEAN_BINARY must have no symbol and no needed library of the shell or the desktop
libraries. SHELL_BINARY (the app) must have both, so that a check that sees nothing (nm or
readelf missing or failing, names that no longer match) fails instead of passing.
"""
import re
import subprocess
import sys

# What marks the shell or the desktop libraries, in `nm -C` symbol names.
FORBIDDEN_SYMBOLS = [
    ("the shell", re.compile(r"\bveltra::(Shell|CommandRouter|AppHandle|CommandContext)\b")),
    ("GLib", re.compile(r"^_?g_[a-z]")),
    ("GTK", re.compile(r"^_?gtk_[a-z]")),
    ("WebKit", re.compile(r"^_?webkit_[a-z]")),
]
# ... and in the dynamic section's NEEDED entries.
FORBIDDEN_LIBRARIES = re.compile(
    r"^lib(glib|gio|gobject|gmodule|gtk|gdk|webkit2gtk|javascriptcoregtk|soup)-")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def symbol_names(binary):
    # Each line is "<address> <type> <name>", the address blank for an undefined symbol; a
    # demangled name may hold spaces.
    line_pattern = re.compile(r"^(?:[0-9a-fA-F]+| +) \S (.+)$")
    return [m.group(1) for m in map(line_pattern.match, run("nm", "-C", binary).splitlines()) if m]


def needed_libraries(binary):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", binary))


def findings(binary):
    """What of the shell or the desktop libraries `binary` carries, one line each."""
    found = []
    names = symbol_names(binary)
    for what, pattern in FORBIDDEN_SYMBOLS:
        hits = [name for name in names if pattern.search(name)]
        if hits:
            found.append(f"{what}: {len(hits)} symbols, e.g. {hits[0]}")
    found += [f"needs {lib}" for lib in needed_libraries(binary) if FORBIDDEN_LIBRARIES.match(lib)]
    return found


def main(argv):
    if "--control" not in argv or argv.index("--control") != len(argv) - 2:
        print(__doc__, file=sys.stderr)
        return 2
    clean, control = argv[1:-2], argv[-1]
    failed = False
    for binary in clean:
        for line in findings(binary):
            print(f"{binary}: {line}", file=sys.stderr)
            failed = True
    seen = findings(control)
    for what in ["the shell", "GLib", "needs "]:
        if not any(line.startswith(what) for line in seen):
            print(f"{control}: shows no {what.strip()}, so this check would see nothing",
                  file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
