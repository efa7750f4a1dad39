#!/usr/bin/env python3
"""Prints the ratio of the library's median to the raw median for every
"lib/NAME" / "raw/NAME" pair found in Google Benchmark JSON outputs."""
import json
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
}


def medians(paths):
    runs = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"cannot read {path}: {e}", file=sys.stderr)
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b.get("run_name", b["name"])
            runs.setdefault(name, []).append(b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]])
    return {name: statistics.median(times) for name, times in runs.items()}


def main():
    m = medians(sys.argv[1:])
    lines = []
    for name in sorted(m):
        if not name.startswith("lib/"):
            continue
        pair = name[len("lib/"):]
        raw = m.get("raw/" + pair)
        if not raw:
            lines.append(f"ratio {pair} = n/a (no raw/{pair})")
            continue
        base = pair.split("/")[0]
        target = TARGETS.get(pair, TARGETS.get(base))
        suffix = f" (target <= {target:g})" if target is not None else ""
        lines.append(f"ratio {pair} = {m[name] / raw:.2f}{suffix}")
        print(f"{pair}: lib median {m[name] / 1e3:.1f} us, raw median {raw / 1e3:.1f} us")
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
