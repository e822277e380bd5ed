#!/usr/bin/env python3
"""Prints the slowest tests of a ctest run from its JUnit report, then the
run's count as the closing line:
    slowest_tests.py REPORT.xml [COUNT]
Times are wall seconds, taken while ctest ran several tests at once.
    slowest_tests.py --costs REPORT.xml > tests/test_costs.txt
writes instead the cost table that orders a clean build's first ctest run:
every test of at least two seconds with its seconds, by name (take the
report of a run on two cores from a clean clone)."""
import sys
import xml.etree.ElementTree as ET

costs = len(sys.argv) > 1 and sys.argv[1] == "--costs"
if costs:
    del sys.argv[1]
report = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 20
try:
    cases = list(ET.parse(report).getroot().iter("testcase"))
except (OSError, ET.ParseError) as e:
    sys.exit(f"slowest_tests.py: cannot read {report}: {e}")
times = sorted(((float(c.get("time", 0)), c.get("name", "?")) for c in cases), reverse=True)
if costs:
    print("# name seconds: the tests ctest starts first on a clean build (scripts/slowest_tests.py --costs)")
    for name, t in sorted((n, t) for t, n in times if t >= 2.0 and " " not in n):
        print(f"{name} {t:.1f}")
    sys.exit(0)
print(f"Slowest {min(count, len(times))} of {len(times)} tests (wall seconds):")
for t, name in times[:count]:
    print(f"{t:9.2f} sec  {name}")
failed = sum(1 for c in cases if c.find("failure") is not None or c.find("error") is not None)
skipped = sum(1 for c in cases if c.find("skipped") is not None or c.get("status") in ("notrun", "disabled"))
passed = len(cases) - failed - skipped
print(f"ctest: {passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
