#!/usr/bin/python3
"""Prints a uci package as one line per section, for comparing configurations value by value:
`uci_sections.py CONFDIR PACKAGE` gives "TYPE NAME key=value ..." in file order, options in
file order, list values joined by ",", anonymous sections named "-"."""
import os
import subprocess
import sys

confdir, pkg = sys.argv[1], sys.argv[2]
out = subprocess.run(["uci", "-c", confdir, "-X", "show", pkg], capture_output=True, text=True,
                     check=True).stdout
sections, order = {}, []
import shlex
for line in out.splitlines():
    key, _, value = line.partition("=")
    parts = key.split(".")
    words = shlex.split(value)
    if len(parts) == 2:
        order.append(parts[1])
        sections[parts[1]] = [words[0], []]
    else:
        sections[parts[1]][1].append(f"{parts[2]}={','.join(words)}")
for name in order:
    stype, opts = sections[name]
    shown = "-" if name.startswith("cfg") else name
    print(" ".join([stype, shown] + opts))
