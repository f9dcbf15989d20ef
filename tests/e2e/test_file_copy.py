"""c.file copy_file where only root can set the scene.

Runs tests/lua/file_test.lua through the "ut" personality under
`unshare -m -n`: a 16 KiB tmpfs mounted in the private mount namespace is the
full file system (VIREO_SMALL_FS), and the private network namespace gives a
kernel setting (/proc/sys/net/ipv4/ip_forward) that may be written without
touching the host (VIREO_FILE_NETNS).
"""

import os
import shutil
import subprocess
import tempfile
import unittest

BIN_DIR = os.environ.get("VIREO_BIN_DIR", os.path.join(os.getcwd(), "build", "bin"))
SOURCE_DIR = os.environ.get("VIREO_SOURCE_DIR", os.getcwd())
UT = os.path.join(BIN_DIR, "..", "luatest", "ut")
LUA_TEST = os.path.join(SOURCE_DIR, "tests", "lua", "file_test.lua")

# Mounts the small tmpfs, then becomes the test run.
SCENE = 'mount -t tmpfs -o size=16k tmpfs "$1" && exec "$2" "$3"'


class FileCopyTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for private mount and network namespaces")
        if subprocess.run(["unshare", "-m", "-n", "true"],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("unshare -m -n is not permitted here")
        self.dir = tempfile.mkdtemp(prefix="file_copy_e2e_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_full_file_system_and_kernel_file(self):
        small = os.path.join(self.dir, "small")
        os.mkdir(small)
        env = dict(os.environ, VIREO_SMALL_FS=small, VIREO_FILE_NETNS="1")
        run = subprocess.run(["unshare", "-m", "-n", "sh", "-c", SCENE, "sh", small, UT, LUA_TEST],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn(" passed, 0 failed", run.stdout, run.stdout)
        self.assertNotIn("skipped", run.stdout, run.stdout)
        self.assertEqual(os.listdir(small), [], "the tmpfs was private to the namespace")


if __name__ == "__main__":
    unittest.main()
