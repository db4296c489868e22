"""Prints one line per test runner and a total, from the JUnit files the runners wrote.

Usage: summarize_results.py RESULTS_DIR. Exits non-zero when a test failed or no test ran."""
import pathlib
import sys
import xml.etree.ElementTree as ET

RUNNERS = [
    ("ctest-product.xml", "ctest (product build)"),
    ("ctest-asan.xml", "ctest (AddressSanitizer)"),
    ("ctest-tsan.xml", "ctest (ThreadSanitizer)"),
    ("pytest.xml", "pytest"),
]


def count(path):
    """(passed, failed, skipped) over every test case of a JUnit file."""
    passed = failed = skipped = 0
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def main(results):
    totals = [0, 0, 0]
    for file_name, label in RUNNERS:
        path = results / file_name
        if not path.exists():
            print(f"{label}: did not run")
            continue
        p, f, s = count(path)
        totals = [totals[0] + p, totals[1] + f, totals[2] + s]
        print(f"{label}: {p} passed, {f} failed, {s} skipped")
    print(f"total: {totals[0]} passed, {totals[1]} failed, {totals[2]} skipped")
    return 0 if totals[1] == 0 and totals[0] > 0 else 1


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
