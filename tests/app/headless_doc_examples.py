#!/usr/bin/env python3
"""Runs the Python examples of docs/headless.md as written, one after the other in one
interpreter (the later ones use the earlier ones' helpers), against a build of the app, and
checks that each print shows what its comment says.

A comment on a print's line, or alone on the line after it, starts with what the print shows;
an explanation may follow after ": " or "; ".

headless_doc_examples.py --doc docs/headless.md --binary build/…/veltra-connect --source DIR
"""
import argparse
import ast
import io
import os
import re
import subprocess
import sys
import tokenize
from pathlib import Path

TIMEOUT = 120


def code_blocks(markdown):
    return re.findall(r"^```python\n(.*?)^```$", markdown, re.M | re.S)


def expected_prints(code):
    """What each top-level print shows, by its comment, in order; None where it says nothing."""
    comments = {}  # line number → comment text
    for token in tokenize.generate_tokens(io.StringIO(code).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = token.string[1:].strip()
    lines = code.splitlines()
    expected = []
    for node in ast.parse(code).body:
        call = node.value if isinstance(node, ast.Expr) else None
        if not (isinstance(call, ast.Call) and getattr(call.func, "id", None) == "print"):
            continue
        # The comment on the statement's last line, or alone on the line after it.
        end = node.end_lineno
        comment = comments.get(end)
        if comment is None and end < len(lines) and lines[end].lstrip().startswith("#"):
            comment = comments.get(end + 1)
        expected.append(comment)
    return expected


def shows(expected, printed):
    if expected is None:
        return True
    if not expected.startswith(printed):
        return False
    rest = expected[len(printed):]
    return rest == "" or rest.startswith(": ") or rest.startswith("; ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--doc", type=Path, required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", type=Path, required=True)
    args = parser.parse_args()

    blocks = code_blocks(args.doc.read_text())
    if not blocks:
        print(f"{args.doc}: no Python examples", file=sys.stderr)
        return 1
    program = "\n".join(blocks)
    expected = [line for block in blocks for line in expected_prints(block)]
    run = subprocess.run([sys.executable, "-c", program], cwd=args.source,
                         env=dict(os.environ, VELTRA_CONNECT=args.binary),
                         capture_output=True, text=True, timeout=TIMEOUT)
    printed = run.stdout.splitlines()
    print(run.stdout)
    if run.returncode != 0:
        print(f"the examples failed (status {run.returncode}):\n{run.stderr}", file=sys.stderr)
        return 1
    failures = []
    if len(printed) != len(expected):
        failures.append(f"{len(printed)} lines printed, {len(expected)} prints in the examples")
    for number, (want, got) in enumerate(zip(expected, printed), start=1):
        if not shows(want, got):
            failures.append(f"print {number} showed {got!r}; its comment says {want!r}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
