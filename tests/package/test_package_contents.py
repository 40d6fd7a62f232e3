"""The Debian package as a file: what it holds, its control fields, the programs and
documents inside it, and what lintian, desktop-file-validate and appstreamcli say."""

import gzip
import os
import re
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

DEB = Path(os.environ["DEDERU_DEB"])
VERSION = os.environ["DEDERU_VERSION"]
ARCH = os.environ["DEDERU_DEB_ARCH"]
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
EXPECTED_FILES = {
    "/usr/bin/tarvolin-dederu",
    "/usr/bin/tarvolin-invoke",
    "/usr/lib/tarvolin-dederu/tarvolin-dederu-decode",
    "/usr/share/applications/de.tarvolin.Dederu.desktop",
    "/usr/share/metainfo/de.tarvolin.Dederu.metainfo.xml",
    "/usr/share/man/man1/tarvolin-dederu.1.gz",
    "/usr/share/man/man1/tarvolin-invoke.1.gz",
    "/usr/share/doc/tarvolin-dederu/copyright",
    "/usr/share/doc/tarvolin-dederu/changelog.gz",
} | {f"/usr/share/icons/hicolor/{n}x{n}/apps/de.tarvolin.Dederu.png" for n in ICON_SIZES}
# Packages that only building or testing needs; none may be a dependency.
BUILD_OR_TEST = re.compile(
    r"-dev$|^(build-essential|gcc|g\+\+|clang.*|cmake|ninja-build|googletest|nodejs|npm|dcmtk|orthanc"
    r"|python3.*|xvfb|xauth|chromium.*|webkit2gtk-driver|lintian|help2man)$")


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)


def depends_names(field):
    """Package names in a Depends field, alternatives included, versions dropped."""
    names = []
    for clause in field.split(","):
        for alternative in clause.split("|"):
            names.append(alternative.strip().split(" ", 1)[0].split(":", 1)[0])
    return names


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unpacked = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.unpacked.cleanup)
        cls.root = Path(cls.unpacked.name)
        subprocess.run(["dpkg-deb", "-x", str(DEB), str(cls.root)], check=True)
        listing = subprocess.run(["dpkg-deb", "-c", str(DEB)], check=True, capture_output=True,
                                 text=True).stdout
        # "-rwxr-xr-x root/root 123 2026-12-13 12:00 ./usr/bin/tarvolin-dederu"
        cls.entries = {}
        for line in listing.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            cls.entries[path.removeprefix(".").rstrip("/") or "/"] = (mode, owner)

    def control(self, field):
        return run("dpkg-deb", "-f", str(DEB), field).stdout.strip()

    def test_file_name_carries_name_version_and_architecture(self):
        self.assertEqual(DEB.name, f"tarvolin-dederu_{VERSION}_{ARCH}.deb")

    def test_holds_exactly_the_programs_and_their_desktop_files(self):
        files = {path for path, (mode, _) in self.entries.items() if not mode.startswith("d")}
        self.assertEqual(files, EXPECTED_FILES)
        for path, (mode, owner) in self.entries.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                if mode.startswith("d") or path.startswith(("/usr/bin/", "/usr/lib/tarvolin")):
                    self.assertEqual(mode[1:], "rwxr-xr-x")
                else:
                    self.assertEqual(mode[1:], "rw-r--r--")

    def test_control_fields(self):
        self.assertEqual(self.control("Package"), "tarvolin-dederu")
        self.assertEqual(self.control("Version"), VERSION)
        self.assertEqual(self.control("Architecture"), ARCH)
        for field in ("Maintainer", "Section", "Priority", "Installed-Size", "Homepage"):
            self.assertTrue(self.control(field), field)
        summary, _, long_text = self.control("Description").partition("\n")
        self.assertLess(len(summary), 80)
        self.assertIn("DICOM", long_text)

    def test_depends_come_from_the_linked_libraries_and_hold_no_build_package(self):
        names = depends_names(self.control("Depends"))
        for runtime in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4",
                        "libsqlite3-0"):
            self.assertIn(runtime, names)
        self.assertTrue(any(name.startswith("libdcmtk") for name in names), names)
        self.assertEqual([name for name in names if BUILD_OR_TEST.search(name)], [])

    def test_decoder_helper_lies_where_the_programs_look_for_it(self):
        # bin/../lib/tarvolin-dederu beside the programs; started with nothing to do, it
        # announces its limits (12 bytes) and ends.
        helper = self.root / "usr/bin/../lib/tarvolin-dederu/tarvolin-dederu-decode"
        done = subprocess.run([str(helper)], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60)
        self.assertEqual((done.returncode, len(done.stdout)), (0, 12))

    def test_programs_answer_with_the_project_version(self):
        bin_dir = self.root / "usr" / "bin"
        printed = run(str(bin_dir / "tarvolin-dederu"), "--version")
        self.assertEqual((printed.returncode, printed.stdout), (0, f"tarvolin-dederu {VERSION}\n"))
        with tempfile.TemporaryDirectory() as data:
            answer = run(str(bin_dir / "tarvolin-invoke"), "get_config",
                         env={"PATH": os.environ["PATH"], "XDG_DATA_HOME": data})
        self.assertEqual(answer.returncode, 0, answer.stderr)
        self.assertTrue(answer.stdout.startswith('{"ok":true,"value":{'), answer.stdout)

    def test_programs_are_stripped(self):
        for name in ("tarvolin-dederu", "tarvolin-invoke"):
            sections = run("readelf", "-S", "-W", str(self.root / "usr" / "bin" / name)).stdout
            self.assertNotIn(".symtab", sections, name)
            self.assertNotIn(".debug_info", sections, name)

    def test_icons_have_the_size_of_their_folder(self):
        for size in ICON_SIZES:
            png = (self.root / f"usr/share/icons/hicolor/{size}x{size}/apps/de.tarvolin.Dederu.png").read_bytes()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", png[16:24]), (size, size))

    def test_manual_page_has_every_option_of_help_and_both_modes(self):
        help_text = run(str(self.root / "usr/bin/tarvolin-dederu"), "--help").stdout
        options = set(re.findall(r"(?<![\w-])--?[a-zA-Z][\w-]*", help_text))
        self.assertGreaterEqual(options, {"--studyuid", "--gui", "--email", "--password", "--url",
                                          "--help", "--version"})
        source = gzip.decompress((self.root / "usr/share/man/man1/tarvolin-dederu.1.gz").read_bytes()).decode()
        self.assertRegex(source, rf'(?m)^\.TH TARVOLIN-DEDERU "?1"? .*"tarvolin-dederu {re.escape(VERSION)}"')
        page = run("man", "-l", "-", input=source,
                   env={"PATH": os.environ["PATH"], "MANWIDTH": "200", "LC_ALL": "C.UTF-8"}).stdout
        options_section = page.split("\nOPTIONS\n", 1)[1].split("\nEXIT STATUS\n", 1)[0]
        for option in options:
            self.assertIn(option, options_section)
        self.assertIn("Window mode", page)
        self.assertIn("Headless mode", page)

    def test_metainfo_names_the_program_in_english_and_german(self):
        component = ET.parse(self.root / "usr/share/metainfo/de.tarvolin.Dederu.metainfo.xml").getroot()

        def texts(tag):
            return {element.get(XML_LANG, "en"): element.text.strip() for element in component.findall(tag)}

        self.assertEqual(component.findtext("id"), "de.tarvolin.Dederu")
        self.assertEqual(component.findtext("launchable"), "de.tarvolin.Dederu.desktop")
        self.assertEqual(set(texts("name")), {"en", "de"})
        self.assertEqual(set(texts("summary")), {"en", "de"})
        languages = {p.get(XML_LANG, "en") for p in component.find("description").iter("p")}
        self.assertEqual(languages, {"en", "de"})
        screenshots = component.find("screenshots").findall("screenshot")
        self.assertEqual(len(screenshots), 4)
        for screenshot in screenshots:
            self.assertEqual({c.get(XML_LANG, "en") for c in screenshot.findall("caption")}, {"en", "de"})
        self.assertEqual(component.find("content_rating").get("type"), "oars-1.1")
        release = component.find("releases/release")
        self.assertEqual(release.get("version"), VERSION)
        self.assertRegex(release.get("date"), r"^\d{4}-\d{2}-\d{2}$")

    def test_copyright_is_machine_readable(self):
        text = (self.root / "usr/share/doc/tarvolin-dederu/copyright").read_text()
        self.assertTrue(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        self.assertTrue(all(re.search(r"^License: \S", p, re.M) for p in paragraphs[1:]), paragraphs)

    def test_changelog_names_this_version(self):
        first = gzip.decompress((self.root / "usr/share/doc/tarvolin-dederu/changelog.gz").read_bytes()).decode()
        self.assertTrue(first.startswith(f"tarvolin-dederu ({VERSION}) "), first.splitlines()[0])

    def test_desktop_file_validates(self):
        result = run("desktop-file-validate", str(self.root / "usr/share/applications/de.tarvolin.Dederu.desktop"))
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_metainfo_validates(self):
        result = run("appstreamcli", "validate", "--no-net", "--no-color",
                     str(self.root / "usr/share/metainfo/de.tarvolin.Dederu.metainfo.xml"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")

    def test_lintian_finds_no_error(self):
        result = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", str(DEB))
        print(result.stdout, end="")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")


if __name__ == "__main__":
    unittest.main()
