#!/usr/bin/env python3
"""Checks the Linux packages that scripts/package made, one check per ctest test:

  lint     lintian finds no error in the .deb
  desktop  the desktop entry and the AppStream description validate, and name this version
  deb      the .deb unpacked with dpkg-deb -x: its files, dependencies, postinst and postrm, its
           manual page, and the unpacked executable run headless with the simulated board (a package
           manager's copy), also with a scenario it carries
  hardening  hardening-check (devscripts) passes both executables of the .deb, and their code
           carries -fcf-protection's marks
  bundle   the portable bundle unpacked: its folder, README and rule, and its executable run
           headless through a symbolic link from another folder (a bundle copy), also with a
           scenario it carries
  windows  the Windows installer run silently under Wine in a prefix of its own: both programs
           under Program Files, the Start-menu console, the uninstall entry; the installed
           jlflash.exe and headless host run; the silent uninstaller leaves nothing behind
  windows_update  the Windows build's updater (its test host, under Wine) takes a signed setup of
           a newer version from a loopback HTTPS update site, runs it silently, and the newer
           programs are what runs afterwards; a setup whose signature is not the key's is
           downloaded and refused, and nothing is installed

check_packages.py CHECK --deb FILE --bundle FILE --source DIR [--installer FILE]
                  [--windows-build DIR]
"""
import argparse
import base64
import gzip
import http.server
import ssl
import threading
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TIMEOUT = 60
PACKAGE_PREFIX = "updates come from the package manager: "


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)


def app_json(source):
    return json.loads((source / "config" / "app.json").read_text())["identity"]


class Headless:
    """A JSON-lines conversation with a headless host (`command`, by default
    `veltra-connect --headless --simulate`: simulated(program))."""

    def __init__(self, command, cwd, scenario=None):
        # The diagnostic lines go to a file: a pipe nobody reads would fill and stop the host.
        self.log = tempfile.TemporaryFile(mode="w+")
        env = dict(os.environ)
        env.pop("VELTRA_SIM_SCENARIO", None)
        if scenario:
            env["VELTRA_SIM_SCENARIO"] = str(scenario)
        self.process = subprocess.Popen(
            [str(word) for word in command], cwd=cwd, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1, env=env)
        self.events = []
        self.next_id = 0

    def line(self):
        text = self.process.stdout.readline()
        if not text:
            self.log.seek(0)
            raise Failure("the host ended early: " + self.log.read()[-2000:])
        return json.loads(text)

    def request(self, **fields):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, **fields}) + "\n")
        self.process.stdin.flush()
        while True:
            message = self.line()
            if "event" in message:
                self.events.append(message)
            elif message.get("id") == self.next_id:
                return message

    def wait_event(self, name, matches=lambda payload: True):
        seen = 0
        while True:
            for event in self.events[seen:]:
                if event["event"] == name and matches(event["payload"]):
                    return event["payload"]
            seen = len(self.events)
            self.events.append(self.line())

    def close(self):
        self.process.stdin.close()
        rest = self.process.stdout.read()
        status = self.process.wait(timeout=TIMEOUT)
        self.events += [json.loads(line) for line in rest.splitlines() if line.strip()]
        return status


def simulated(program, launcher=()):
    return [*launcher, program, "--headless", "--simulate"]


def exercise(program, cwd, launcher=()):
    """List, connect, a console answer and a clean exit; returns the app info."""
    host = Headless(simulated(program, launcher), cwd)
    try:
        boards = host.request(cmd="list_devices")
        expect(boards.get("ok"), f"list_devices: {boards}")
        path = boards["ok"][0]["path"]
        connected = host.request(cmd="connect_hid", args={"path": path})
        expect(connected == {"id": host.next_id, "ok": None}, f"connect_hid: {connected}")
        host.wait_event("device-status", lambda open_: open_ is True)
        sent = host.request(cmd="send_cmd", args={"cmd": "version"})
        expect("ok" in sent, f"send_cmd: {sent}")
        answer = host.wait_event("hid-rx-data", lambda text: text.startswith("version "))
        expect(answer.endswith("\r\n"), f"console answer: {answer!r}")
        info = host.request(facility="core", op="app_info")["ok"]
        update = host.request(facility="updater", op="check")
    finally:
        status = host.close()
    expect(status == 0, f"exit status {status}")
    expect({"event": "device-status", "payload": False} in host.events,
           "the board was not closed on exit")
    return info, update


def check_scenarios(program, folder, source):
    """The package carries the simulator's scenarios, and the executable runs one of them."""
    shipped = sorted(p.name for p in (source / "src/sim/scenarios").glob("*.json"))
    carried = sorted(p.name for p in folder.glob("*.json")) if folder.is_dir() else []
    expect(carried == shipped, f"{folder} holds {carried}, the simulator has {shipped}")
    host = Headless(simulated(program), cwd="/", scenario=folder / "twins.json")
    try:
        boards = host.request(cmd="list_devices").get("ok") or []
    finally:
        status = host.close()
    expect(status == 0, f"exit status {status} with twins.json")
    expect(sorted(b["location"] for b in boards) == ["1-1", "1-2"],
           f"twins.json gave the boards {boards}")


def check_manual_page(page, program, identity):
    """The manual page names this version, VELTRA_SIM_SCENARIO and every option of --help, and
    man renders it without a warning."""
    text = gzip.decompress(page.read_bytes()).decode()
    expect(f'"{identity["package_name"]} {identity["version"]}"' in text.splitlines()[0],
           f"{page.name} does not name version {identity['version']}: {text.splitlines()[0]}")
    usage = run(str(program), "--help").stdout
    options = sorted(set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", usage)))
    expect("--simulate" in options and "--version" in options, f"--help says {usage}")
    for word in options + ["VELTRA_SIM_SCENARIO"]:
        expect(word.replace("-", "\\-") in text, f"{page.name} does not name {word}")
    rendered = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", str(page),
                   env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
    expect(rendered.returncode == 0 and not rendered.stderr.strip(),
           f"man warns about {page.name}: {rendered.stderr}")


def board_devices(source):
    """Whether a USB device (vendor, product as sysfs writes them) is one the udev rule names,
    by the board table itself."""
    table = json.loads((source / "config" / "boards.json").read_text())
    ids = {key: {i[2:] for i in table[key]} for key in
           ("accepted_hid_vendor_ids", "runtime_vendor_ids", "uboot_vendor_ids",
            "uboot_product_ids")}
    return lambda vendor, product: (
        vendor in ids["accepted_hid_vendor_ids"] | ids["runtime_vendor_ids"] or
        (vendor in ids["uboot_vendor_ids"] and product in ids["uboot_product_ids"])), ids


def check_package_scripts(control, source):
    """postinst (configure) and postrm (remove) reload udev's rules and trigger the boards the rule
    names, with what is below them, and no other device; other calls do nothing. Run on a sysfs
    folder of made-up devices, with an udevadm that records its calls."""
    ours, ids = board_devices(source)
    first = lambda key: sorted(ids[key])[0]
    # (sysfs name, idVendor, idProduct); None: an interface, which has no ids.
    devices = [("1-1", first("accepted_hid_vendor_ids"), "0001"),
               ("1-2", first("runtime_vendor_ids"), "9999"),
               ("1-3", first("uboot_vendor_ids"), first("uboot_product_ids")),
               ("1-4", "046d", "c52b"),        # a receiver of another maker
               ("usb1", "1d6b", "0002"),       # the root hub
               ("1-1:1.0", None, None)]
    # A vendor that is only in update mode with other products is not ours.
    only_uboot = sorted(ids["uboot_vendor_ids"] - ids["accepted_hid_vendor_ids"] -
                        ids["runtime_vendor_ids"])
    if only_uboot:
        devices.append(("1-5", only_uboot[0], "ffff"))
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        sysfs = scratch / "devices"
        for name, vendor, product in devices:
            (sysfs / name).mkdir(parents=True)
            if vendor:
                (sysfs / name / "idVendor").write_text(vendor + "\n")
                (sysfs / name / "idProduct").write_text(product + "\n")
        expected = sorted(f"trigger --action=change --parent-match={sysfs / name}"
                          for name, vendor, product in devices if vendor and ours(vendor, product))
        expect(len(expected) >= 3, f"the made-up boards are not the table's: {devices}")
        bin_dir = scratch / "bin"
        bin_dir.mkdir()
        calls = scratch / "calls"
        (bin_dir / "udevadm").write_text(f"#!/bin/sh\necho \"$*\" >> '{calls}'\n")
        (bin_dir / "udevadm").chmod(0o755)

        for script, acting, idle in (("postinst", "configure", ["abort-upgrade"]),
                                     ("postrm", "remove", ["purge", "upgrade"])):
            path = control / script
            expect(path.is_file() and os.access(path, os.X_OK), f"the .deb has no {script}")
            text = path.read_text()
            expect(text.count("/sys/bus/usb/devices/*") == 1,
                   f"{script} does not walk /sys/bus/usb/devices once")
            runnable = scratch / script
            runnable.write_text(text.replace("/sys/bus/usb/devices/*", f"{sysfs}/*"))
            for argument in [acting] + idle:
                calls.unlink(missing_ok=True)
                result = run("sh", str(runnable), argument,
                             env=dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}"))
                expect(result.returncode == 0, f"{script} {argument}: {result.stderr}")
                made = calls.read_text().splitlines() if calls.exists() else []
                if argument != acting:
                    expect(made == [], f"{script} {argument} called udevadm: {made}")
                    continue
                expect(made[:1] == ["control --reload-rules"],
                       f"{script} {argument} does not reload the rules first: {made}")
                expect(sorted(made[1:]) == expected,
                       f"{script} {argument} triggered {made[1:]}, not {expected}")


def check_hardening(args):
    """Both executables of the .deb are built with the distribution's hardening flags:
    hardening-check passes them (PIE, stack protector, fortified functions, RELRO, BIND_NOW), and
    their code has the indirect branch targets of -fcf-protection.

    hardening-check's control flow line wants the executable marked IBT and SHSTK, which the
    linker does only when every object is; Debian 12's C library start files (crt1.o, crti.o)
    are not, so no executable linked there is (Debian's own /usr/bin/ls fails that line too).
    The flag's mark in our code is counted instead: an endbr64 at each function that may be
    reached indirectly, thousands of them; without the flag only the compiler's start files
    bring a few."""
    name = app_json(args.source)["package_name"]
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run(["dpkg-deb", "-x", str(args.deb), scratch], check=True)
        for program in (name, "jlflash"):
            path = Path(scratch) / "usr/bin" / program
            expect(path.is_file(), f"the .deb has no usr/bin/{program}")
            result = run("hardening-check", "--nocfprotection", str(path))
            print(result.stdout + result.stderr)
            expect(result.returncode == 0, f"hardening-check finds {program} unprotected")
            code = run("objdump", "-d", "--no-show-raw-insn", str(path)).stdout
            targets = len(re.findall(r"\tendbr64", code))
            expect(targets >= 1000, f"{program} has {targets} endbr64: not built with -fcf-protection")


def check_lint(args):
    result = run("lintian", "--fail-on", "error", str(args.deb))
    print(result.stdout + result.stderr)
    expect(result.returncode == 0, "lintian reports errors")


def check_desktop(args):
    linux = args.source / "packaging" / "linux"
    identity = app_json(args.source)
    desktop = linux / f"{identity['identifier']}.desktop"
    metainfo = linux / f"{identity['identifier']}.metainfo.xml"
    result = run("desktop-file-validate", str(desktop))
    expect(result.returncode == 0 and not result.stdout.strip(),
           f"desktop-file-validate: {result.stdout}{result.stderr}")
    result = run("appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo))
    expect(result.returncode == 0, f"appstreamcli validate: {result.stdout}{result.stderr}")
    # The newest release of each must be the version being packaged.
    release = re.search(r'<release version="([^"]+)"', metainfo.read_text())
    expect(release and release.group(1) == identity["version"],
           f"{metainfo.name}: newest release is not {identity['version']}")
    changelog = (linux / "changelog").read_text().splitlines()[0]
    expect(changelog.startswith(f"{identity['package_name']} ({identity['version']})"),
           f"changelog: newest entry is not {identity['version']}: {changelog}")
    expect(re.search(r"^Exec=veltra-connect$", desktop.read_text(), re.M), "Exec line")


def check_deb(args):
    identity = app_json(args.source)
    name = identity["package_name"]
    fields = run("dpkg-deb", "-f", str(args.deb), "Package", "Version", "Depends").stdout
    expect(f"Package: {name}\n" in fields and f"Version: {identity['version']}\n" in fields,
           fields)
    depends = re.search(r"^Depends: (.*)$", fields, re.M)
    expect(depends, "no Depends")
    for library in ("libc6", "libwebkit2gtk-4.1-0", "libhidapi-hidraw0", "libusb-1.0-0"):
        expect(re.search(rf"(^|, ){re.escape(library)}( |,|$)", depends.group(1)),
               f"Depends lacks {library}: {depends.group(1)}")

    with tempfile.TemporaryDirectory() as scratch:
        control = Path(scratch) / "control"
        subprocess.run(["dpkg-deb", "-e", str(args.deb), str(control)], check=True)
        check_package_scripts(control, args.source)

        root = Path(scratch) / "root"
        subprocess.run(["dpkg-deb", "-x", str(args.deb), str(root)], check=True)
        for file in (f"usr/bin/{name}", f"usr/share/{name}/ui/index.html",
                     f"usr/share/{name}/package-format",
                     f"usr/share/applications/{identity['identifier']}.desktop",
                     f"usr/share/metainfo/{identity['identifier']}.metainfo.xml",
                     f"usr/share/icons/hicolor/128x128/apps/{identity['identifier']}.png",
                     f"usr/share/icons/hicolor/scalable/apps/{identity['identifier']}.svg",
                     f"lib/udev/rules.d/70-{name}.rules", f"usr/share/doc/{name}/copyright"):
            expect((root / file).is_file(), f"the .deb has no {file}")
        expect((root / f"lib/udev/rules.d/70-{name}.rules").read_bytes() ==
               (args.source / f"packaging/linux/70-{name}.rules").read_bytes(),
               "the .deb's udev rule is not packaging/linux's")
        # Run from the unpacked tree, in another folder: the executable finds ../share/<name>.
        info, update = exercise(root / "usr" / "bin" / name, cwd=scratch)
        expect(info["bundle_type"] == "deb", f"bundle type {info['bundle_type']}")
        refusal = update.get("err", "")
        # The .deb comes as a file from the maker: the newer file is how to update, and nothing
        # sends the user to an apt repository that does not exist.
        expect(refusal.startswith(PACKAGE_PREFIX) and "sudo apt install ./" in refusal
               and "apt update" not in refusal,
               f"the updater of a package manager's copy answered {update}")
        check_scenarios(root / "usr" / "bin" / name, root / f"usr/share/{name}/scenarios",
                        args.source)
        check_manual_page(root / f"usr/share/man/man1/{name}.1.gz", root / "usr" / "bin" / name,
                          identity)


def check_bundle(args):
    identity = app_json(args.source)
    name = identity["package_name"]
    folder_name = f"{name}-{identity['version']}-linux-x86_64"
    with tempfile.TemporaryDirectory() as scratch:
        apps = Path(scratch) / "apps"
        apps.mkdir()
        subprocess.run(["tar", "-xzf", str(args.bundle), "-C", str(apps)], check=True)
        expect(os.listdir(apps) == [folder_name], f"the bundle unpacks to {os.listdir(apps)}")
        bundle = apps / folder_name
        for file in (name, ".veltra-bundle", "ui/index.html", f"70-{name}.rules", "README.md"):
            expect((bundle / file).is_file(), f"the bundle has no {file}")
        expect((bundle / f"70-{name}.rules").read_bytes() ==
               (args.source / f"packaging/linux/70-{name}.rules").read_bytes(),
               "the bundle's udev rule is not packaging/linux's")

        readme = (bundle / "README.md").read_text()
        # The one-line install command, the same the UI shows for a bundle.
        access = (args.source / "ui/src/model/access.ts").read_text()
        command = re.search(r"case 'portable':.*?command: `([^`]*)`", access, re.S)
        expect(command, "ui/src/model/access.ts has no command for a portable bundle")
        rule_command = command.group(1).replace("${RULE}", f"70-{name}.rules")
        expect(rule_command in readme.splitlines(),
               f"README.md lacks the one-line rule install: {rule_command}")
        # Every library the .deb depends on is in the README's apt line.
        depends = run("dpkg-deb", "-f", str(args.deb), "Depends").stdout
        apt = re.search(r"sudo apt install ([^`]*)", readme).group(1).split()
        for entry in depends.split(","):
            library = entry.split()[0]
            expect(library in apt, f"README.md's apt line lacks {library}")

        # Through a symbolic link in another folder, started from yet another one.
        links = Path(scratch) / "bin"
        links.mkdir()
        (links / name).symlink_to(bundle / name)
        info, update = exercise(links / name, cwd="/")
        expect(info["bundle_type"] == "portable", f"bundle type {info['bundle_type']}")
        expect(not update.get("err", "").startswith(PACKAGE_PREFIX),
               f"a bundle's updater answered as a package manager's copy: {update}")
        check_scenarios(links / name, bundle / "scenarios", args.source)
        expect('VELTRA_SIM_SCENARIO="$PWD/scenarios/twins.json"' in readme,
               "README.md does not show how to use the scenarios")


class WinePrefix:
    """A Wine prefix of its own in a scratch folder, its server kept up while in use."""

    def __init__(self, source, scratch):
        self.path = Path(scratch) / "prefix"
        self.server = source / "scripts" / "wine-server"
        self.drive = self.path / "drive_c"
        # What runs a Windows program in this prefix, as the Windows suites are run.
        self.launcher = (str(source / "scripts" / "wine-run"), str(self.path))
        subprocess.run([str(self.server), "start", str(self.path)], check=True, timeout=TIMEOUT)

    def run(self, *command):
        return subprocess.run([*self.launcher, *command], capture_output=True, text=True,
                              timeout=TIMEOUT, stdin=subprocess.DEVNULL)

    def has_key(self, key):
        return self.run("reg", "query", key).returncode == 0

    def close(self):
        subprocess.run([str(self.server), "stop", str(self.path)], timeout=TIMEOUT)


def windows_path(path):
    """The name a program under Wine knows a file of this machine by (drive Z: is /)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def wait_until(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def check_windows(args):
    identity = app_json(args.source)
    product, version = identity["product_name"], identity["version"]
    key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + identity["identifier"]
    with tempfile.TemporaryDirectory() as scratch:
        wine = WinePrefix(args.source, scratch)
        try:
            installed = wine.run(str(args.installer), "/S")
            expect(installed.returncode == 0, f"the silent install ended {installed.returncode}")
            folder = wine.drive / "Program Files" / product
            files = sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []
            expect(files == ["jlflash.exe", "uninstall.exe", "veltra-connect.exe"],
                   f"{folder} holds {files}")
            console = wine.drive / "ProgramData/Microsoft/Windows/Start Menu/Programs" / \
                f"{product} Console.lnk"
            expect(console.is_file(), f"no Start-menu console at {console}")
            entry = wine.run("reg", "query", key, "/v", "DisplayVersion").stdout
            expect(version in entry, f"the uninstall entry says {entry!r}")

            windows_folder = f"C:\\Program Files\\{product}"
            jlflash = wine.run(f"{windows_folder}\\jlflash.exe", "--version")
            expect(jlflash.stdout.strip() == f"jlflash {version}",
                   f"jlflash --version: {jlflash.stdout!r} {jlflash.stderr[-500:]!r}")
            exercise(f"{windows_folder}\\veltra-connect.exe", cwd=scratch, launcher=wine.launcher)

            uninstalled = wine.run(f"{windows_folder}\\uninstall.exe", "/S")
            expect(uninstalled.returncode == 0, f"the silent uninstall ended {uninstalled.returncode}")
            # The uninstaller hands over to a copy of itself and returns at once.
            expect(wait_until(lambda: not folder.exists()), f"{folder} is still there")
            expect(not console.exists(), "the Start-menu console is still there")
            expect(not wine.has_key(key), "the uninstall entry is still there")
        finally:
            wine.close()


class UpdateSite:
    """An HTTPS update site on loopback: its own authority, a minisign key, files by path."""

    def __init__(self, scratch):
        self.folder = Path(scratch) / "site"
        self.folder.mkdir()
        self.files = {}
        self.ca, leaf_key, leaf = (self.folder / n for n in ("ca.pem", "leaf.key", "leaf.pem"))
        self._make_certificates(self.ca, leaf_key, leaf)
        self.public_key, self.secret_key = self.folder / "update.pub", self.folder / "update.key"
        self.other_key = self.folder / "other.key"
        for public, secret in ((self.public_key, self.secret_key),
                               (self.folder / "other.pub", self.other_key)):
            run("minisign", "-G", "-W", "-p", str(public), "-s", str(secret))
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = site.files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(leaf, leaf_key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _make_certificates(self, ca, leaf_key, leaf):
        ca_key, request = self.folder / "ca.key", self.folder / "leaf.csr"
        names = self.folder / "names.ext"
        names.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        for command in (
                ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                 "-days", "2", "-subj", "/CN=Update test authority"],
                ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", leaf_key, "-out", request,
                 "-subj", "/CN=localhost"],
                ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                 "-out", leaf, "-days", "2", "-extfile", names]):
            result = run("openssl", *map(str, command))
            expect(result.returncode == 0, f"openssl {command[0]}: {result.stderr[-500:]}")

    def url(self, path):
        # Wine matches no address in a certificate: the site goes by its name.
        return f"https://localhost:{self.server.server_address[1]}{path}"

    def offer(self, version, setup, signer):
        """The manifest offers `setup` for Windows, signed with `signer`'s secret key."""
        signature = Path(str(setup) + ".minisig")
        signed = run("minisign", "-S", "-s", str(signer), "-m", str(setup), "-x", str(signature))
        expect(signed.returncode == 0, f"minisign: {signed.stderr}")
        self.files["/downloads/setup.exe"] = setup.read_bytes()
        self.files["/manifest.json"] = json.dumps({
            "version": version, "notes": "test update", "pub_date": "2027-01-01T00:00:00Z",
            "platforms": {"windows-x86_64": {
                "url": self.url("/downloads/setup.exe"),
                "signature": base64.b64encode(signature.read_bytes()).decode()}}}).encode()

    def close(self):
        self.server.shutdown()


def make_setup(args, version, scratch):
    """A setup of `version` whose programs say only their version (tests/windows)."""
    programs = Path(scratch) / f"programs-{version}"
    programs.mkdir()
    stub = (args.windows_build / "tests" / "windows" / "update_stub.exe").read_bytes()
    for name in ("veltra-connect.exe", "jlflash.exe"):
        (programs / name).write_bytes(stub)
    identity = app_json(args.source)
    setup = Path(scratch) / f"setup-{version}.exe"
    made = run("makensis", "-V2", f"-DPRODUCT={identity['product_name']}", f"-DVERSION={version}",
               f"-DCOMPANY={identity['company']}", f"-DIDENTIFIER={identity['identifier']}",
               f"-DPROGRAMS={programs}", f"-DICON={args.source / 'icons/icon.ico'}",
               f"-DOUTFILE={setup}", str(args.source / "packaging/windows/installer.nsi"))
    expect(made.returncode == 0, f"makensis: {made.stdout[-1000:]}")
    return setup


def update_through_host(args, wine, site, folder):
    """Asks the updater host to download and install what the site offers into `folder` (a
    Windows path); returns the reply and the host's exit status."""
    (wine.drive / "downloads").mkdir(exist_ok=True)
    host = Headless(
        [*wine.launcher, args.windows_build / "tests" / "updater" / "updater_test_host.exe",
         "--endpoint", site.url("/manifest.json"), "--ca", windows_path(site.ca),
         "--pubkey", base64.b64encode(site.public_key.read_bytes()).decode(),
         "--downloads", "C:\\downloads", "--install-mode", "quiet",
         "--installer-argument", f"/D={folder}"], cwd=wine.path)
    try:
        offer = host.request(facility="updater", op="check")
        expect((offer.get("ok") or {}).get("version") == "1.1.0", f"check: {offer}")
        reply = host.request(facility="updater", op="download_and_install")
    finally:
        status = host.close()
    return reply, status


def check_windows_update(args):
    with tempfile.TemporaryDirectory() as scratch:
        site = UpdateSite(scratch)
        wine = WinePrefix(args.source, scratch)
        try:
            newer = make_setup(args, "1.1.0", scratch)
            site.offer("1.1.0", newer, site.secret_key)
            reply, status = update_through_host(args, wine, site, "C:\\Updated")
            expect(reply.get("ok", "missing") is None, f"download_and_install: {reply}")
            expect(status == 0, f"the host ended {status} after starting the installer")
            program = wine.drive / "Updated" / "veltra-connect.exe"
            # The installer runs on after the host has gone.
            expect(wait_until(program.exists), f"the update installed nothing: no {program}")
            ran = wine.run("C:\\Updated\\veltra-connect.exe")
            expect(ran.stdout.strip() == "version 1.1.0", f"after the update: {ran.stdout!r}")

            site.offer("1.1.0", newer, site.other_key)
            reply, status = update_through_host(args, wine, site, "C:\\Forged")
            expect("signature" in str(reply.get("err", "")).lower(),
                   f"a setup signed with another key: {reply}")
            expect(not (wine.drive / "Forged").exists(), "a refused setup installed something")
        finally:
            wine.close()
            site.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check",
                        choices=["lint", "desktop", "deb", "bundle", "hardening", "windows",
                                 "windows_update"])
    parser.add_argument("--deb", type=Path, required=True)
    parser.add_argument("--bundle", type=Path, required=True)
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--installer", type=Path)
    parser.add_argument("--windows-build", type=Path)
    args = parser.parse_args()
    wanted = {"windows": [args.installer], "windows_update": [args.windows_build]}.get(
        args.check, [args.deb, args.bundle])
    for package in wanted:
        if args.check != "desktop" and (package is None or not package.exists()):
            print(f"{package} is missing: run scripts/package first", file=sys.stderr)
            return 1
    try:
        globals()[f"check_{args.check}"](args)
    except Failure as failure:
        print(f"{args.check}: {failure}", file=sys.stderr)
        return 1
    print(f"{args.check}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
