#!/usr/bin/env python3
"""Prints the Debian mirror this machine's apt uses for bookworm, and on a second line
the one for bookworm-security (empty when apt has none), read from the one-line and the
deb822 source files that apt itself reads."""

import glob
import sys

SOURCES_LIST = "/etc/apt/sources.list"
SOURCES_DIR = "/etc/apt/sources.list.d"


def one_line_entries(text):
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) < 3 or words[0] != "deb":
            continue
        if words[1].startswith("["):  # options such as [signed-by=...]
            while words and not words[0].endswith("]"):
                words.pop(0)
            words = ["deb"] + words[1:]
        if len(words) >= 3:
            yield words[1], [words[2]], words[3:]


def deb822_entries(text):
    for paragraph in text.split("\n\n"):
        fields, key = {}, None
        for line in paragraph.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        for uri in fields.get("uris", "").split():
            yield uri, fields.get("suites", "").split(), fields.get("components", "").split()


def read(path):
    try:
        with open(path, encoding="utf-8") as source:
            return source.read()
    except OSError:
        return ""


def main():
    entries = list(one_line_entries(read(SOURCES_LIST)))
    for path in sorted(glob.glob(f"{SOURCES_DIR}/*.list")):
        entries += one_line_entries(read(path))
    for path in sorted(glob.glob(f"{SOURCES_DIR}/*.sources")):
        entries += deb822_entries(read(path))

    def mirror_for(suite):
        for uri, suites, components in entries:
            if suite in suites and "main" in components and uri.startswith(("http://", "https://")):
                return uri.rstrip("/")
        return ""

    print(mirror_for("bookworm"))
    print(mirror_for("bookworm-security"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
