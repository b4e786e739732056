#!/usr/bin/python3
"""Median and spread of repeated bench runs, and the goals beside them.

Usage: benchstats.py [--unit UNIT] [--goal GOAL]... [--ratio A/B]... SIDE=V1,V2,... [SIDE=...]

Each SIDE is one program's figure over several runs. Prints, per side, the median, the lowest and
highest value and the spread ((highest - lowest) / median). A GOAL compares medians:
  "indexer/smbclient >= 0.5"   ratio of two sides' medians
  "slowest_tenth >= 50000"     one side's median against a number
Operators: >= and <=. Prints each goal with "met" or "MISSED"; the exit status is 0 either way
(the scripts fail only when the sides did not do the same work). A RATIO of two sides' medians is
printed without a goal.
"""
import statistics
import sys


def parse(argv):
    unit, goals, ratios, sides = "", [], [], {}
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in ("--unit", "--goal", "--ratio"):
            if i + 1 >= len(argv):
                sys.exit(f"{arg} needs a value")
            if arg == "--unit":
                unit = argv[i + 1]
            elif arg == "--ratio":
                ratios.append(argv[i + 1])
            else:
                goals.append(argv[i + 1])
            i += 2
            continue
        name, _, values = arg.partition("=")
        if not values:
            sys.exit(f"not a side: {arg}")
        sides[name] = [float(v) for v in values.split(",") if v]
        i += 1
    return unit, goals, ratios, sides


def value(term, medians):
    if "/" in term:
        a, b = term.split("/", 1)
        return medians[a] / medians[b] if medians[b] else float("inf")
    if term in medians:
        return medians[term]
    return float(term)


def main():
    unit, goals, ratios, sides = parse(sys.argv[1:])
    medians = {}
    for name, values in sides.items():
        median = statistics.median(values)
        medians[name] = median
        spread = (max(values) - min(values)) / median * 100 if median else 0.0
        print(f"{name}: median {median:,.2f} {unit} (lowest {min(values):,.2f}, highest {max(values):,.2f}, "
              f"spread {spread:.0f}%, {len(values)} runs)")
    for goal in goals:
        for op in (">=", "<="):
            if op in goal:
                left, right = (t.strip() for t in goal.split(op, 1))
                break
        else:
            sys.exit(f"goal without >= or <=: {goal}")
        figure, target = value(left, medians), value(right, medians)
        met = figure >= target if op == ">=" else figure <= target
        print(f"{left}: {figure:,.2f} (goal: {op} {right}) {'met' if met else 'MISSED'}")
    for ratio in ratios:
        print(f"{ratio}: {value(ratio, medians):,.2f} (no goal)")


if __name__ == "__main__":
    main()
