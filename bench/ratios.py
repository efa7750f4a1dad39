#!/usr/bin/env python3
"""Prints the ratio of the library's median to the raw median for every
"lib/NAME" / "raw/NAME" pair found in Google Benchmark JSON outputs:

    ratio NAME = X.XX (target <= Y)

A "host/NAME" benchmark is no pair: it times what grows with the host rather
than with the operation's input (one scan of the process table, say), and
is printed with its median on a line of its own:

    host NAME = X us (grows with the host, not a pair)

A "floor/NAME" benchmark (the least any implementation of the operation's
interface can do) is shown against the same raw median, and a pair that has
one is held to its target over the floor, not over the raw median. For families of
sizes (xml_1k, xml_10k, xml_100k, ...) it also prints how the library's
and the raw time grow from one size to the next.

Exits 1 when a file cannot be read or is not JSON, a benchmark reported an
error, or a "lib/" benchmark has no raw partner; an empty file (a program
whose benchmarks a filter left out) holds none. The figures themselves never
fail."""
import json
import re
import statistics
import sys

# The targets each pair is measured against.
TARGETS = {
    "ping_channel": 1.2,
    "ping_full": 1.8,
    "lock_shared": 1.3,
    "lock_exclusive": 1.2,
    "controller_construct": 3.0,
    "xml_100k": 1.4,
    "legacy_1m": 2.0,
    "purge_10k": 1.3,
    "kill_1k": 2.0,
    "status_100": 4.0,
    "host_growth": 1.15,
    "start": 2.0,
}

UNITS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def pair_name(run_name):
    """"lib/NAME" or "raw/NAME" without what Google Benchmark appends (the
    argument, "manual_time", "real_time", ...)."""
    return "/".join(run_name.split("/")[:2])


def size_of(pair):
    """(family, size) for a name ending in _10, _1k, _1m; else None."""
    m = re.fullmatch(r"(.+)_(\d+)([km]?)", pair)
    if not m:
        return None
    return m.group(1), int(m.group(2)) * {"": 1, "k": 1000, "m": 1000000}[m.group(3)]


def medians(paths):
    """Median real time (ns) per benchmark, and whether anything failed."""
    runs = {}
    failed = False
    for path in paths:
        try:
            with open(path) as f:
                text = f.read()
            # A program whose benchmarks a filter left out writes nothing.
            if not text.strip():
                continue
            data = json.loads(text)
        except (OSError, ValueError) as e:
            print(f"cannot read {path}: {e}", file=sys.stderr)
            failed = True
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = pair_name(b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                print(f"{name}: error: {b.get('error_message', '')}", file=sys.stderr)
                failed = True
                continue
            runs.setdefault(name, []).append(b["real_time"] * UNITS[b["time_unit"]])
    return {name: statistics.median(times) for name, times in runs.items()}, failed


def main():
    m, failed = medians(sys.argv[1:])
    lines = []
    families = {}
    for name in sorted(m):
        kind, _, pair = name.partition("/")
        if kind == "host":
            # What the host costs (a scan of its process table), not a pair.
            lines.append(f"host {pair} = {m[name] / 1e3:.1f} us (grows with the host, not a pair)")
            continue
        if kind not in ("lib", "floor"):
            continue
        raw = m.get("raw/" + pair)
        if not raw:
            lines.append(f"ratio {pair} = n/a (no raw/{pair})")
            failed = True
            continue
        floor = m.get("floor/" + pair)
        target = TARGETS.get(pair)
        if kind == "floor":
            lines.append(f"floor {pair} = {m[name] / raw:.2f} (the least the interface allows)")
        elif floor:
            # The interface itself costs the floor: the target holds the
            # library's cost over it, which the design can meet.
            suffix = f" (target <= {target:g})" if target is not None else ""
            lines.append(f"ratio {pair} = {m[name] / raw:.2f} (over raw; its floor sets the least)")
            lines.append(f"ratio {pair} over its floor = {m[name] / floor:.2f}{suffix}")
        else:
            suffix = f" (target <= {target:g})" if target is not None else ""
            lines.append(f"ratio {pair} = {m[name] / raw:.2f}{suffix}")
        print(f"{pair}: {kind} median {m[name] / 1e3:.1f} us, raw median {raw / 1e3:.1f} us")
        sized = size_of(pair)
        if sized:
            families.setdefault((kind, sized[0]), []).append((sized[1], pair, m[name], raw))
    for line in lines:
        print(line)
    for kind, family in sorted(families):
        sizes = sorted(families[(kind, family)])
        steps = []
        for (n0, p0, lib0, raw0), (n1, p1, lib1, raw1) in zip(sizes, sizes[1:]):
            steps.append(f"{p0} -> {p1} ({n1 / n0:g}x input): {kind} x{lib1 / lib0:.1f}, raw x{raw1 / raw0:.1f}")
        if len(sizes) > 2:
            (n0, p0, lib0, raw0), (n1, p1, lib1, raw1) = sizes[0], sizes[-1]
            steps.append(f"{p0} -> {p1} ({n1 / n0:g}x input): {kind} x{lib1 / lib0:.1f}, raw x{raw1 / raw0:.1f}")
        if steps:
            print(f"growth {kind} {family}: " + "; ".join(steps))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
