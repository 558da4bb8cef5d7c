"""Summarises the interleaved cells that bench/run.sh records.

Input: one tab-separated line per cell:
    section row conns kind pass server rps p50_us p99_us errors non2xx requests cpu_ms reader_ms
kind is "rps" (throughput rows: the ratio is of requests/s) or "lat" (idle
rows: the ratio is of p99 latency). server is helper, nginx, or baseline (a
second helper build run in the same cells). cpu_ms is the server's user and
system CPU time over the cell, reader_ms the load generator's; from them
come CPU-seconds per 1000 replies of the server, and of server and reader
together (on loopback part of the reader's TCP work runs in the server's
system calls, so only the sum says what a reply costs the machine).

    python3 bench/summarize.py section RAW SECTION   # per row and server
    python3 bench/summarize.py table RAW             # the compact final table

Only the ratios mean much: absolute figures drift between runs by a third
and more, while helper and nginx cells of one pass run back to back.
"""
import statistics
import sys
from collections import OrderedDict


def load(path):
    rows = OrderedDict()  # (section, row, conns) -> {"kind", "cells": {pass: {server: cell}}}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) not in (12, 13, 14):
                continue
            section, row, conns, kind, pas, server = parts[:6]
            rps, p50, p99 = float(parts[6]), int(parts[7]), int(parts[8])
            errors, non2xx, requests = int(parts[9]), int(parts[10]), int(parts[11])
            cpu_ms = int(parts[12]) if len(parts) >= 13 else None
            cpu_1k = cpu_ms / requests if cpu_ms is not None and requests else float("nan")
            reader_ms = int(parts[13]) if len(parts) == 14 else None
            both_1k = (cpu_ms + reader_ms) / requests if cpu_ms is not None and reader_ms is not None and requests else float("nan")
            entry = rows.setdefault((section, row, int(conns)), {"kind": kind, "cells": {}})
            entry["cells"].setdefault(int(pas), {})[server] = {
                "rps": rps, "p50": p50, "p99": p99, "errors": errors, "non2xx": non2xx, "requests": requests,
                "cpu1k": cpu_1k, "both1k": both_1k}
    return rows


FEW = 100


def lat(us):
    if us < 1000:
        return f"{us:.0f}us"
    if us < 100_000:
        return f"{us / 1000:.2f}ms"
    return f"{us / 1000:.0f}ms"


def rate(v):
    return f"{v:.0f}"


def cpu(v):
    return "?" if v != v else f"{v:.4f}"


class Row:
    """The passes of one row where both servers were measured."""

    def __init__(self, key, entry):
        self.section, self.name, self.conns = key
        self.kind = entry["kind"]
        self.passes = [p for _, p in sorted(entry["cells"].items()) if "helper" in p and "nginx" in p]
        self.servers = ["helper", "nginx"] + (["baseline"] if all("baseline" in p for p in self.passes) else [])

    def values(self, server, field):
        return [p[server][field] for p in self.passes]

    def median(self, server, field):
        return statistics.median(self.values(server, field))

    def errors(self, server):
        return sum(p[server]["errors"] for p in self.passes), sum(p[server]["non2xx"] for p in self.passes)

    @property
    def field(self):
        return "rps" if self.kind == "rps" else "p99"

    def ratio(self, server="helper", field=None):
        """Ratio to nginx of the medians, and min and max of the per-pass ratios."""
        f = field or self.field
        med_n = self.median("nginx", f)
        med = self.median(server, f) / med_n if med_n else float("nan")
        per_pass = [p[server][f] / p["nginx"][f] for p in self.passes if p["nginx"][f]]
        if not per_pass:
            return med, float("nan"), float("nan")
        return med, min(per_pass), max(per_pass)

    def ratio_text(self, server="helper", field=None):
        med, lo, hi = self.ratio(server, field)
        return f"{med:.2f} [{lo:.2f}-{hi:.2f}]"

    def flags(self):
        out = []
        for server in self.servers:
            errors, non2xx = self.errors(server)
            if errors or non2xx:
                out.append(f"{server}: {errors} socket errors, {non2xx} non-2xx")
        return "; ".join(out)

    def fewest(self):
        """The fewest replies one cell completed: below FEW, req/s is coarse."""
        return min(p[s]["requests"] for p in self.passes for s in self.servers)


def rows_of(path, section=None):
    return [Row(k, e) for k, e in load(path).items()
            if (section is None or k[0] == section) and any("helper" in p and "nginx" in p for p in e["cells"].values())]


def print_section(path, section):
    for r in rows_of(path, section):
        print(f"  {r.name} @ {r.conns} conns ({len(r.passes)} passes)")
        for server in r.servers:
            rps = r.values(server, "rps")
            print(f"    {server:<8} req/s {rate(statistics.median(rps)):>8} [{rate(min(rps))}-{rate(max(rps))}]"
                  f"  p50 {lat(r.median(server, 'p50')):>8}  p99 {lat(r.median(server, 'p99')):>8}"
                  f"  CPU-s/1k {cpu(r.median(server, 'cpu1k'))} (with the reader's {cpu(r.median(server, 'both1k'))})")
        what = "req/s" if r.kind == "rps" else "p99"
        for server in r.servers:
            if server != "nginx":
                print(f"    ratio {server}/nginx of {what}: {r.ratio_text(server)};"
                      f" of CPU per reply: {r.ratio_text(server, 'cpu1k')};"
                      f" with the reader's: {r.ratio_text(server, 'both1k')}")
        if r.kind == "lat":
            p50 = r.median("helper", "p50") / r.median("nginx", "p50") if r.median("nginx", "p50") else float("nan")
            print(f"    ratio helper/nginx of p50: {p50:.2f}")
        if r.flags():
            print(f"    ERRORS {r.flags()}")
        if r.fewest() < FEW:
            print(f"    FEW: one cell completed only {r.fewest()} replies; raise DURATION for this row")


def print_table(path):
    rows = rows_of(path)
    if not rows:
        return
    with_baseline = any("baseline" in r.servers for r in rows)
    head = (f"{'row':<16} {'conns':>5} {'helper req/s':>12} {'nginx req/s':>12}  {'ratio median [min-max]':<24} "
            f"{'CPU-s/1k helper':>15} {'nginx':>7}  {'CPU ratio [min-max]':<20} {'+reader':<20}")
    if with_baseline:
        head += f" {'baseline req/s ratio':<21} {'CPU-s/1k':>8}  {'CPU ratio':<20}"
    head += " p99 helper/nginx"
    print(head)
    print("-" * len(head))
    for r in rows:
        ratio = r.ratio_text() if r.kind == "rps" else "p99 " + r.ratio_text()
        mark = ("  (errors)" if r.flags() else "") + ("  (few)" if r.fewest() < FEW else "")
        line = (f"{r.name:<16} {r.conns:>5} {rate(r.median('helper', 'rps')):>12} {rate(r.median('nginx', 'rps')):>12}  "
                f"{ratio:<24} {cpu(r.median('helper', 'cpu1k')):>15} {cpu(r.median('nginx', 'cpu1k')):>7}  "
                f"{r.ratio_text('helper', 'cpu1k'):<20} {r.ratio_text('helper', 'both1k'):<20}")
        if with_baseline:
            if "baseline" in r.servers:
                b = r.ratio_text("baseline") if r.kind == "rps" else "p99 " + r.ratio_text("baseline")
                line += f" {b:<21} {cpu(r.median('baseline', 'cpu1k')):>8}  {r.ratio_text('baseline', 'cpu1k'):<20}"
            else:
                line += f" {'-':<21} {'-':>8}  {'-':<20}"
        print(line + f" {lat(r.median('helper', 'p99'))}/{lat(r.median('nginx', 'p99'))}{mark}")


def main(argv):
    if len(argv) == 4 and argv[1] == "section":
        print_section(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "table":
        print_table(argv[2])
    else:
        sys.exit("usage: summarize.py section RAW SECTION | table RAW")


if __name__ == "__main__":
    main(sys.argv)
