"""Runs the unittest cases of one end-to-end test file for CTest.

Exit status: 0 when the cases passed, 1 when one failed, and 77 (CTest's
SKIP_RETURN_CODE for these tests) when every case was skipped, so that a
file that could not run here (no root, user-mode emulation) shows as
skipped, not passed. The reasons are printed.
    run_e2e.py tests/e2e/test_x.py
"""
import importlib.machinery
import importlib.util
import os
import sys
import unittest

SKIPPED = 77


def main(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    name = os.path.splitext(os.path.basename(path))[0]
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    sys.modules[name] = module
    loader.exec_module(module)
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A class skipped in setUpClass is one entry that testsRun does not count.
    skipped_cases = sum(1 for case, _ in result.skipped if isinstance(case, unittest.TestCase)
                        and not type(case).__name__ == "_ErrorHolder")
    if result.skipped and result.testsRun - skipped_cases == 0:
        for case, reason in result.skipped:
            print("skipped: %s: %s" % (case, reason))
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
