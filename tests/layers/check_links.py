#!/usr/bin/env python3
"""Checks that every library links exactly the libraries its files include.

    check_links.py LIBRARIES SRC_DIR              fails (exit 1) on every difference, one line each
    check_links.py LIBRARIES SRC_DIR --fixture    passes when the differences found are exactly
                                                  the `expect <text>` lines of LIBRARIES

LIBRARIES is what the build wrote (tests/layers/CMakeLists.txt), a block per library:

    library <name> <folder under SRC_DIR, or -> [interface]
    source <path of a source it compiles>
    public <library it links PUBLIC or INTERFACE>
    private <library it links PRIVATE>

A library's files are the sources it compiles and the headers that belong to it: a header
belongs to the library that compiles a source of the same name in the header's folder or below
(platform/desktop.hpp and linux/desktop.cpp), else to the library whose folder holds it, the
deepest folder winning. An include `"x/…"` names the library of the file it names (a generated
header, which lies outside SRC_DIR, belongs by its folder). What a library's headers include it
must link PUBLIC; what only its sources include, PRIVATE; and it links nothing else of ours.
"""
import re
import sys
from pathlib import Path, PurePosixPath

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+/[^"]+)"')
HEADER_SUFFIXES = {".hpp", ".h"}


class Library:
    def __init__(self, name, folder):
        self.name, self.folder = name, folder
        self.sources, self.public, self.private = [], set(), set()


def read_libraries(path, src):
    libraries, expected, current = {}, set(), None
    for number, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        words = line.split(None, 1)
        if not words or words[0].startswith("#"):
            continue
        key, value = words[0], words[1].strip() if len(words) > 1 else ""
        if key == "expect":
            expected.add(value)
        elif key == "library":
            name, folder = value.split()[:2]
            current = libraries[name] = Library(name, None if folder == "-" else folder)
        elif current is None or key not in ("source", "public", "private"):
            raise SystemExit(f"{path}:{number}: not a line of a library block: {line}")
        elif key == "source":
            source = Path(value) if Path(value).is_absolute() else Path(src) / value
            try:
                current.sources.append(source.resolve().relative_to(Path(src).resolve()).as_posix())
            except ValueError:
                pass  # generated: checked with the library that holds its template
        else:
            getattr(current, key).add(value)
    return libraries, expected


def owner_by_folder(path, libraries):
    best = None
    for library in libraries.values():
        folder = library.folder
        if folder and (path == folder or path.startswith(folder + "/")):
            if best is None or len(folder) > len(best.folder):
                best = library
    return best


def header_owners(src, libraries):
    """Every header under SRC_DIR with the library it belongs to."""
    compiled = {}
    for library in libraries.values():
        for source in library.sources:
            compiled.setdefault(PurePosixPath(source).stem, []).append((source, library))
    owners = {}
    for path in Path(src).rglob("*"):
        if path.suffix not in HEADER_SUFFIXES:
            continue
        header = path.relative_to(src).as_posix()
        folder = header.rsplit("/", 1)[0] + "/"
        by_name = [library for source, library in compiled.get(PurePosixPath(header).stem, [])
                   if source.startswith(folder)]
        owners[header] = by_name[0] if by_name else owner_by_folder(header, libraries)
    return owners


def includes_of(src, files):
    for file in files:
        path = Path(src) / file
        if not path.is_file():
            continue
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            match = INCLUDE.match(line)
            if match:
                yield match.group(1)


def differences(src, libraries):
    owners = header_owners(src, libraries)

    def named(include):
        return owners.get(include) or owner_by_folder(include, libraries)

    for library in sorted(libraries.values(), key=lambda lib: lib.name):
        headers = [h for h, owner in owners.items() if owner is library]
        if not library.sources and not headers:
            continue
        need_public = {named(i).name for i in includes_of(src, headers) if named(i)}
        need_all = need_public | {named(i).name for i in includes_of(src, library.sources)
                                  if named(i)}
        need_public.discard(library.name)
        need_all.discard(library.name)
        ours = {name for name, lib in libraries.items() if lib.folder or lib.sources}
        linked = (library.public | library.private) & ours
        for missing in sorted(need_public - library.public):
            yield f"{library.name} must link {missing} PUBLIC (its headers include it)"
        for missing in sorted(need_all - linked - need_public):
            yield f"{library.name} must link {missing} (its sources include it)"
        for extra in sorted(linked - need_all):
            yield f"{library.name} links {extra}, which none of its files includes"
        for extra in sorted((library.public & ours) & (need_all - need_public)):
            yield f"{library.name} links {extra} PUBLIC, but only its sources include it"


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--fixture"):
        print(__doc__, file=sys.stderr)
        return 2
    libraries, expected = read_libraries(argv[1], argv[2])
    found = set(differences(argv[2], libraries))
    if len(argv) == 3:
        for line in sorted(found):
            print(line, file=sys.stderr)
        return 1 if found else 0
    if not expected:
        print(f"{argv[1]}: the fixture expects no difference", file=sys.stderr)
        return 1
    for line in sorted(found - expected):
        print(f"found, not expected: {line}", file=sys.stderr)
    for line in sorted(expected - found):
        print(f"expected, not found: {line}", file=sys.stderr)
    return 1 if found != expected else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
