#!/usr/bin/env python3
"""Prints one table from Google Benchmark JSON files: each measure's median, the baseline measured in
the same program run, the ratio and the goal.

A benchmark names its baseline and goal in its label (bench/support/include/bench/baselines.h):
  vs:<baseline>          the benchmark of the same program it is compared with
  max:<ratio>            goal on the ratio of medians
  max:<n>ms / max:<n>us  goal on the median itself (a budget)
  max:<n>kB / max:<n>B   idem, for a counter in bytes (with metric:)
  metric:<counter>       compare that counter instead of the time
Exit status 1 when a goal is missed (the table is printed either way)."""
import json
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
UNIT_BYTES = {"B": 1.0, "kB": 1024.0}
BUDGET_UNITS = {**UNIT_NS, **UNIT_BYTES}


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # "/real_time" only says which clock was used: baselines are named without it
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        if b.get("error_occurred"):
            out[name] = {"error": b.get("error_message", "error")}
            continue
        entry = {"ns": b["real_time"] * UNIT_NS[b.get("time_unit", "ns")], "label": b.get("label", "")}
        for key, value in b.items():
            if isinstance(value, (int, float)) and key not in entry:
                entry[key] = value
        out[name] = entry
    return out


def show_ns(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def parse_label(label):
    fields = dict(re.findall(r"(\w+):(\S+)", label))
    return fields.get("vs"), fields.get("max"), fields.get("metric")


def main(paths):
    rows = []
    missed = 0
    for path in paths:
        runs = medians(path)
        for name, m in runs.items():
            if "error" in m:
                rows.append((name, "error", m["error"], "", "", "MISSED"))
                missed += 1
                continue
            vs, goal, metric = parse_label(m["label"])
            value = m.get(metric, m["ns"]) if metric else m["ns"]
            show = (lambda v: f"{v:.4g}") if metric else show_ns
            median = f"{show(value)}" + (f" ({metric})" if metric else "")
            base_text = ratio_text = goal_text = verdict = ""
            ratio = None
            if vs:
                base = runs.get(vs)
                if base is None or "error" in base:
                    base_text = f"{vs}: missing"
                else:
                    base_value = base.get(metric, base["ns"]) if metric else base["ns"]
                    base_text = f"{show(base_value)} {vs}"
                    ratio = value / base_value if base_value else None
                    ratio_text = f"{ratio:.2f}x" if ratio is not None else ""
            if goal:
                absolute = re.fullmatch(r"([\d.]+)(ns|us|ms|s|kB|B)", goal)
                if absolute:
                    limit = float(absolute.group(1)) * BUDGET_UNITS[absolute.group(2)]
                    goal_text = f"< {goal}"
                    ok = value < limit
                else:
                    goal_text = f"<= {goal}x"
                    ok = ratio is not None and ratio <= float(goal)
                verdict = "ok" if ok else "MISSED"
                missed += 0 if ok else 1
            rows.append((name, median, base_text, ratio_text, goal_text, verdict))
    header = ("measure", "median", "baseline (same run)", "ratio", "goal", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
