#!/usr/bin/env python3
"""Prints the version resource and the manifest of a Windows executable as
JSON, read straight from the PE file (no Windows needed):

    {"fixed": {"FileVersion": "1.2.3.0", "ProductVersion": ...},
     "strings": {"ProductName": "helper", ...}, "manifest": "<?xml ..."}

Usage: scripts/version-resource.py helper.exe
"""
import json
import struct
import sys

RT_VERSION, RT_MANIFEST = 16, 24


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        self.rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
        self.sections = []
        for i in range(sections):
            size, rva, raw_size, raw = struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i)
            self.sections.append((rva, max(size, raw_size), raw))
        if self.rsrc_rva == 0:
            raise ValueError("no resources")

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} in no section")

    def _entries(self, directory):
        base = self.offset(self.rsrc_rva)
        named, numbered = struct.unpack_from("<12xHH", self.data, base + directory)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
            yield name, target

    def resources(self, kind):
        """(id, bytes) of each resource of that type, in every language."""
        base = self.offset(self.rsrc_rva)
        for type_id, names in self._entries(0):
            if type_id != kind or not names & 0x80000000:
                continue
            for name_id, languages in self._entries(names & 0x7FFFFFFF):
                for _, leaf in self._entries(languages & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(rva)
                    yield name_id, self.data[start:start + size]


def align(n):
    return (n + 3) & ~3


def version_node(data, at):
    """(key, value, children) of one VS_VERSIONINFO node and its length."""
    length, value_length, text = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    p = align(key_end + 2)
    value = b""
    if value_length:
        size = value_length * 2 if text else value_length
        value = data[p:min(p + size, end)]
        p = align(p + size)
        if text:
            value = value.decode("utf-16-le").split("\0")[0]
    children = []
    while p < end:
        child, child_length = version_node(data, p)
        children.append(child)
        p = align(p + child_length)
    return (key, value, children), length


def read(path):
    with open(path, "rb") as f:
        pe = Pe(f.read())
    result = {"fixed": {}, "strings": {}, "manifest": None}
    for _, blob in pe.resources(RT_VERSION):
        (key, fixed, children), _ = version_node(blob, 0)
        if key != "VS_VERSION_INFO":
            raise ValueError(f"version resource named {key!r}")
        signature, _, fms, fls, pms, pls = struct.unpack_from("<6I", fixed)
        if signature != 0xFEEF04BD:
            raise ValueError("no VS_FIXEDFILEINFO")
        dotted = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        result["fixed"] = {"FileVersion": dotted(fms, fls), "ProductVersion": dotted(pms, pls)}
        for name, _, tables in children:
            if name == "StringFileInfo":
                for _, _, strings in tables:
                    result["strings"].update({k: v for k, v, _ in strings})
    for name_id, blob in pe.resources(RT_MANIFEST):
        if name_id == 1:
            result["manifest"] = blob.decode("utf-8")
    return result


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    try:
        print(json.dumps(read(sys.argv[1]), indent=2))
    except (OSError, ValueError, struct.error, UnicodeDecodeError) as e:
        sys.exit(f"version-resource: {sys.argv[1]}: {e}")
