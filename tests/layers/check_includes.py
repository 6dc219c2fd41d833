#!/usr/bin/env python3
"""Checks every #include under a source folder against the layer table of docs/architecture.md.

    check_includes.py TABLE_DOC SRC_DIR              fails (exit 1) on any include the table
                                                     does not allow, one line each
    check_includes.py TABLE_DOC SRC_DIR --fixture    the folder is a fixture: passes when the
                                                     violations found are exactly the ones its
                                                     files announce with `// expect: <text>`
                                                     on the offending line

The table is the fenced block between `<!-- layers:begin -->` and `<!-- layers:end -->`:

    <layer> <folder>: <layers it may include> | <outside headers it may include>
    exception <file>: <includes it may make besides its layer's>

A layer is named by its folder under the source folder, the longest folder that holds a file
winning (src/shell/platform/gtk is not src/shell). `"x/…"` includes the layer whose folder is
x/…; a generated folder a layer makes (config/) is named as a layer of its own. Outside
headers are the angle includes with a `.` or `/` in their name (the C++ standard library has
neither): `*` allows any, a name ending in `/` a whole folder. Other layers may include only the
top folder of a layer that says `top-only` (the platform's seam headers, not its
implementations).
"""
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
EXPECT = re.compile(r"//\s*expect:\s*(.+?)\s*$")


class Layer:
    def __init__(self, name, folder, uses, outside, top_only):
        self.name, self.folder, self.uses = name, folder, uses
        self.outside, self.top_only = outside, top_only


def read_table(doc):
    text = Path(doc).read_text(encoding="utf-8")
    match = re.search(r"<!-- layers:begin -->\s*```[a-z]*\n(.*?)```\s*<!-- layers:end -->", text,
                      re.S)
    if not match:
        raise SystemExit(f"{doc}: no layer table between <!-- layers:begin/end --> markers")
    layers, exceptions = {}, {}
    for number, line in enumerate(match.group(1).splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        head, _, rest = line.partition(":")
        words = head.split()
        if words[0] == "exception" and len(words) == 2:
            exceptions[words[1]] = set(rest.split())
            continue
        if len(words) not in (2, 3) or (len(words) == 3 and words[2] != "top-only"):
            raise SystemExit(f"{doc}: layer table line {number} is not "
                             f"'<layer> <folder> [top-only]: <layers> | <headers>': {line}")
        uses, _, outside = rest.partition("|")
        layers[words[0]] = Layer(words[0], words[1].strip("/"), set(uses.split()) - {"-"},
                                 set(outside.split()), len(words) == 3)
    for layer in layers.values():
        for use in layer.uses - layers.keys():
            raise SystemExit(f"{doc}: layer {layer.name} names an unknown layer {use}")
    return layers, exceptions


def layer_of(path, layers):
    """The layer whose folder holds `path` (relative to the source folder), the deepest first."""
    best = None
    for layer in layers.values():
        if path == layer.folder or path.startswith(layer.folder + "/"):
            if best is None or len(layer.folder) > len(best.folder):
                best = layer
    return best


def outside_allowed(header, allowed):
    return "*" in allowed or any(
        header == entry or (entry.endswith("/") and header.startswith(entry)) for entry in allowed)


def violation(include, quoted, own, layers, granted):
    """Why `own` may not include `include`; None when it may."""
    if include in granted:
        return None
    if not quoted:
        if "." not in include and "/" not in include:
            return None  # the C++ standard library
        if outside_allowed(include, own.outside):
            return None
        return f"{own.name} may not include <{include}>"
    if "/" not in include:
        return None  # a file beside the includer
    target = layer_of(include.rsplit("/", 1)[0], layers) or layer_of(include, layers)
    if target is None:
        return f"{own.name} includes \"{include}\", which no layer holds"
    if target is own:
        return None
    if target.name not in own.uses:
        return f"{own.name} may not include {target.name} (\"{include}\")"
    if target.top_only and include.count("/") > target.folder.count("/") + 1:
        return f"{own.name} may include only the top folder of {target.name} (\"{include}\")"
    return None


def check(src, layers, exceptions):
    """Yields (file:line, reason, the line's expectation or None) for every include not allowed,
    and (file:line, None, expectation) for an announced violation that did not happen."""
    root = Path(src)
    for path in sorted(p for p in root.rglob("*") if p.suffix in SOURCE_SUFFIXES):
        relative = path.relative_to(root).as_posix()
        own = layer_of(relative, layers)
        granted = exceptions.get(relative, set())
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines() or [""]
        for number, line in enumerate(lines, 1):
            expected = EXPECT.search(line)
            expected = expected.group(1) if expected else None
            if own is None:
                yield f"{path.as_posix()}:1", "lies in no layer's folder", expected
                break
            match = INCLUDE.match(line)
            reason = match and violation(match.group(2), match.group(1) == '"', own, layers,
                                         granted)
            if reason or expected:
                yield f"{path.as_posix()}:{number}", reason, expected


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--fixture"):
        print(__doc__, file=sys.stderr)
        return 2
    layers, exceptions = read_table(argv[1])
    fixture = len(argv) == 4
    failed, seen = False, 0
    for where, reason, expected in check(argv[2], layers, exceptions):
        if not fixture:
            print(f"{where}: {reason}", file=sys.stderr)
            failed = True
        elif reason != expected:
            print(f"{where}: expected {expected or 'no violation'}, found "
                  f"{reason or 'none'}", file=sys.stderr)
            failed = True
        else:
            seen += 1
    if fixture and seen == 0:
        print(f"{argv[2]}: the fixture announces no violation", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
