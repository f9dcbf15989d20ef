"""Report files of the sanitizer gate (scripts/leak-gate): every process of
the ASan test run (test programs and whatever they start: daemons, clients,
supervisors and their children) writes its AddressSanitizer, LeakSanitizer
and UndefinedBehaviorSanitizer reports into one directory, where a test that
swallows standard error or ignores an exit status cannot hide them.

  gate.py clear DIR   before the run: an empty directory
  gate.py check DIR   after the run: prints every report, fails if there is one
"""
import os
import shutil
import sys

MARKERS = ("ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:",
           "ERROR: UndefinedBehaviorSanitizer")


def clear(directory):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    return 0


def check(directory):
    found = 0
    for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
        path = os.path.join(directory, name)
        with open(path, errors="replace") as report:
            text = report.read()
        if any(marker in text for marker in MARKERS):
            found += 1
            print("==== %s\n%s" % (path, text))
    print("sanitizer reports: %d" % found)
    return 1 if found else 0


if __name__ == "__main__":
    action, directory = sys.argv[1], sys.argv[2]
    sys.exit(clear(directory) if action == "clear" else check(directory))
