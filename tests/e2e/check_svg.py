#!/usr/bin/env python3
"""Checks a plot's SVG: it parses as XML, its root is an <svg> of the
given size, it draws something, and its description names each trace.

usage: check_svg.py FILE WIDTH HEIGHT TRACE...
"""
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def main(path, width, height, *traces):
    root = ET.parse(path).getroot()
    problems = []
    if root.tag != SVG + "svg":
        problems.append("root is %s" % root.tag)
    if root.get("width", "").rstrip("pt") != width or root.get("height", "").rstrip("pt") != height:
        problems.append("size %s x %s" % (root.get("width"), root.get("height")))
    if not list(root.iter(SVG + "path")):
        problems.append("nothing drawn")
    desc = root.find(SVG + "desc")
    names = desc.text.split("\n")[1:] if desc is not None and desc.text else []
    for trace in traces:
        if trace not in names:
            problems.append("trace %r not in %r" % (trace, names))
    if root.find(SVG + "title") is None:
        problems.append("no title")
    for p in problems:
        print("%s: %s" % (path, p))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
