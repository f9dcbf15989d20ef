"""Signed upgrades through the real supervisor: with upgrade.pub beside it, a
staged archive (exit 130) or bundle (exit 131) is installed only when
/tmp/.uci/ttupgrade.tgz.sig holds its SHA-256 signature by that key. Keys
are made here with openssl, EC P-256 and RSA 2048; archives are signed with
`openssl dgst`, bundles with vireo-pack."""
import os
import shutil
import subprocess
import tempfile
import unittest

from wd_harness import BIN_DIR, BUILD_DIR, Installation, NamespaceTest, wait_for

UPGRADED = "-T /tmp/.uci/ -D ../data/ -O corvina_ZTR00K-B"
ARCHIVE = "/tmp/.uci//ttupgrade.tgz"
VIREO_PACK = os.path.join(BIN_DIR, "vireo-pack")
GARBAGE = b"\x30\x07not a signature, just bytes" * 2


def openssl(*args, **kwargs):
    return subprocess.run(["openssl"] + list(args), check=True, capture_output=True, **kwargs)


class Keys:
    """Key pairs made once for the whole file: two of each kind (a signer
    and a stranger), an RSA key too short to be accepted, and a key on
    another curve."""

    def __init__(self, directory):
        self.dir = directory
        key_types = {
            "ec": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
            "ec-other": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
            "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
            "rsa-other": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
            "rsa1024": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"],
            "p384": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
        }
        for name, genpkey_args in key_types.items():
            openssl("genpkey", *genpkey_args, "-out", self.private(name))
            openssl("pkey", "-in", self.private(name), "-pubout", "-out", self.public(name))

    def private(self, name):
        return os.path.join(self.dir, name + ".pem")

    def public(self, name):
        return os.path.join(self.dir, name + ".pub")

    def sign(self, name, path, out):
        openssl("dgst", "-sha256", "-sign", self.private(name), "-out", out, path)


class SignedUpgrades(NamespaceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        work = os.path.join(BUILD_DIR, "e2e-work")
        os.makedirs(work, exist_ok=True)
        cls.key_dir = tempfile.mkdtemp(prefix="signed-keys-", dir=work)
        cls.keys = Keys(cls.key_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.key_dir, ignore_errors=True)

    # -- staging --------------------------------------------------------
    def installation(self, code, key):
        """A supervisor whose program exits with code once, then waits; the
        public key `key` (a name, None, or a callable that places it)."""
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["exit %d" % code, "wait"])
        target = os.path.join(inst.bin, "upgrade.pub")
        if callable(key):
            key(target)
        elif key is not None:
            shutil.copy(self.keys.public(key), target)
        return inst

    def stage_archive(self, inst):
        """The upgraded copy of prog, packed as the staged archive."""
        package = os.path.join(inst.root, "package")
        os.mkdir(package)
        shutil.copy(os.path.join(inst.bin, "prog"), os.path.join(package, "prog"))
        staged = os.path.join(inst.uci, "ttupgrade.tgz")
        subprocess.run(["tar", "-czf", staged, "-C", package, "prog"], check=True)
        return staged

    def stage_bundle(self, inst, key):
        """A bundle packed and signed by vireo-pack (its signature checked
        with openssl), staged with that signature."""
        source = os.path.join(inst.root, "app.lua")
        bundle = os.path.join(inst.root, "init.bin")
        inst.write(source, "-- upgraded application\n")
        subprocess.run([VIREO_PACK, "--version", "1.2.3.4", "--sign", self.keys.private(key),
                        source, bundle], check=True)
        check = openssl("dgst", "-sha256", "-verify", self.keys.public(key), "-signature",
                        bundle + ".sig", bundle, text=True)
        self.assertEqual(check.stdout, "Verified OK\n")
        shutil.copy(bundle, os.path.join(inst.uci, "ttupgrade.tgz"))
        shutil.copy(bundle + ".sig", os.path.join(inst.uci, "ttupgrade.tgz.sig"))
        with open(bundle, "rb") as f:
            return f.read()

    # -- observing ------------------------------------------------------
    def assert_staged_gone(self, inst):
        for name in ("ttupgrade.tgz", "ttupgrade.tgz.sig"):
            self.assertFalse(os.path.exists(os.path.join(inst.uci, name)), name + " removed")

    def notes(self, inst, code):
        """The run file's records after the program's exit record."""
        lines = inst.run_file().splitlines()
        self.assertEqual(lines[0], inst.bin)
        self.assertEqual(lines[1].split(": ", 1)[1], "prog exited normally with code(%d)" % code)
        return [line.split(": ", 1)[1] for line in lines[2:]]

    def marker(self, inst):
        return inst.read(os.path.join(inst.data, ".bootchk"))

    # -- the tables ------------------------------------------------------
    def test_signed_archive_and_bundle_installed(self):
        for kind in ("ec", "rsa"):
            with self.subTest(kind, upgrade="archive signed by openssl"):
                inst = self.installation(130, kind)
                staged = self.stage_archive(inst)
                self.keys.sign(kind, staged, staged + ".sig")
                inst.start()
                self.assertEqual(inst.wait_launches("prog", 2),
                                 ["prog ", "../data//prog -r 130 " + UPGRADED])
                self.assertEqual(self.marker(inst), '{"version":"2.3.4.5","plugindata":1}')
                self.assertEqual(self.notes(inst, 130), [])
                self.assert_staged_gone(inst)
                inst.stop()
            with self.subTest(kind, upgrade="archive signed by vireo-pack sign"):
                inst = self.installation(130, kind)
                staged = self.stage_archive(inst)
                subprocess.run([VIREO_PACK, "sign", "--key", self.keys.private(kind), staged],
                               check=True)
                check = openssl("dgst", "-sha256", "-verify", self.keys.public(kind),
                                "-signature", staged + ".sig", staged, text=True)
                self.assertEqual(check.stdout, "Verified OK\n")
                inst.start()
                self.assertEqual(inst.wait_launches("prog", 2),
                                 ["prog ", "../data//prog -r 130 " + UPGRADED])
                self.assertEqual(self.notes(inst, 130), [])
                self.assert_staged_gone(inst)
                inst.stop()
            with self.subTest(kind, upgrade="bundle signed by vireo-pack"):
                inst = self.installation(131, kind)
                bundle = self.stage_bundle(inst, kind)
                inst.start()
                self.assertEqual(inst.wait_launches("prog", 2), ["prog ", "prog -r 131"])
                with open(os.path.join(inst.data, "init.bin"), "rb") as f:
                    self.assertEqual(f.read(), bundle)
                self.assertEqual(self.marker(inst), '{"version":"2.3.4.5","luadata":1}')
                self.assertEqual(self.notes(inst, 131), [])
                self.assert_staged_gone(inst)
                inst.stop()

    def test_refused_upgrades(self):
        """Nothing installed, one run-file line with the reason, both staged
        files removed, the marker as after a failed unpack; the programs
        start again as after any upgrade exit."""
        keys = self.keys

        def tampered(kind):
            def stage(inst, staged):
                keys.sign(kind, staged, staged + ".sig")
                with open(staged, "ab") as f:
                    f.write(b"\0")
            return stage

        def signed_by(name):
            return lambda inst, staged: keys.sign(name, staged, staged + ".sig")

        def garbage(inst, staged):
            inst.write(staged + ".sig", GARBAGE, "wb")

        def symlinked(inst, staged):
            elsewhere = os.path.join(inst.root, "elsewhere.sig")
            keys.sign("ec", staged, elsewhere)
            os.symlink(elsewhere, staged + ".sig")

        def oversized(inst, staged):
            inst.write(staged + ".sig", b"\0" * 2000, "wb")

        def directory(target):
            os.mkdir(target)

        def not_a_key(target):
            with open(target, "w") as f:
                f.write("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")

        cases = []
        for kind in ("ec", "rsa"):
            garbage_reason = {
                "ec": "ttupgrade.tgz.sig is not a DER ECDSA signature (",
                "rsa": "ttupgrade.tgz.sig is not an RSA-2048 signature "
                       "(%d bytes, not 256)" % len(GARBAGE),
            }[kind]
            cases += [
                (kind + ": tampered archive", 130, kind, tampered(kind),
                 "ttupgrade.tgz.sig does not match upgrade.pub"),
                (kind + ": signed by another key", 130, kind, signed_by(kind + "-other"),
                 "ttupgrade.tgz.sig does not match upgrade.pub"),
                (kind + ": bundle signed by another key", 131, kind, signed_by(kind + "-other"),
                 "ttupgrade.tgz.sig does not match upgrade.pub"),
                (kind + ": no signature", 130, kind, None, "ttupgrade.tgz.sig is missing"),
                (kind + ": garbage signature", 130, kind, garbage, garbage_reason),
            ]
        cases += [
            ("signature through a symlink", 130, "ec", symlinked, "ttupgrade.tgz.sig is a symlink"),
            ("oversized signature", 130, "ec", oversized,
             "ttupgrade.tgz.sig is not a signature (more than "),
            ("unreadable key", 130, directory, signed_by("ec"),
             "upgrade.pub cannot be read (not a regular file)"),
            ("not a key", 130, not_a_key, signed_by("ec"), "upgrade.pub is not a public key ("),
            ("RSA key of 1024 bits", 131, "rsa1024", signed_by("rsa1024"),
             "upgrade.pub is a 1024-bit RSA key, fewer than 2048 bits"),
            ("EC key on P-384", 130, "p384", signed_by("p384"),
             "upgrade.pub is an EC key on secp384r1, not P-256"),
        ]
        for name, code, key, sign, reason in cases:
            with self.subTest(name):
                inst = self.installation(code, key)
                staged = self.stage_archive(inst)
                if sign is not None:
                    sign(inst, staged)
                inst.start()
                self.assertEqual(inst.wait_launches("prog", 2), ["prog ", "prog -r %d" % code])
                notes = self.notes(inst, code)
                self.assertEqual(len(notes), 1, notes)
                self.assertTrue(notes[0].startswith(ARCHIVE + " not installed: " + reason),
                                notes[0])
                self.assert_staged_gone(inst)
                self.assertEqual(self.marker(inst), '{"version":"2.3.4.5"}')
                self.assertEqual(sorted(os.listdir(inst.data)), [".bootchk"], "nothing installed")
                inst.stop()

    def test_without_key_installed_as_before(self):
        """No upgrade.pub: an unsigned archive is installed; a signature lying
        beside it is neither needed nor touched."""
        inst = self.installation(130, None)
        staged = self.stage_archive(inst)
        inst.write(staged + ".sig", "left alone")
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 2), ["prog ", "../data//prog -r 130 " + UPGRADED])
        self.assertEqual(self.marker(inst), '{"version":"2.3.4.5","plugindata":1}')
        self.assertFalse(os.path.exists(staged))
        self.assertEqual(inst.read(staged + ".sig"), "left alone")

    def test_exit_132_with_key(self):
        """Exit 132 installs nothing, signed or not: with a key, the staged
        archive and its signature both go, and the marker gains its version."""
        inst = self.installation(132, "ec")
        staged = self.stage_archive(inst)
        self.keys.sign("ec", staged, staged + ".sig")
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 2), ["prog ", "prog -r 132"])
        self.assert_staged_gone(inst)
        self.assertEqual(self.marker(inst), '{"version":"2.3.4.5"}')
        self.assertEqual(self.notes(inst, 132), [])

    def test_no_room_for_the_private_copy(self):
        """The copy that is verified and installed lives beside the staged
        archive, in the RAM-backed /tmp: an archive that does not fit twice is
        refused for want of room, and the programs go on."""
        inst = self.installation(130, "ec")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "none", inst.uci],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", inst.uci])
        inst.standin("prog", ["exit 130", "wait"])  # its plan lives in the new mount
        package = os.path.join(inst.root, "package")
        os.mkdir(package)
        inst.write(os.path.join(package, "blob"), os.urandom(600 << 10), "wb")
        staged = os.path.join(inst.uci, "ttupgrade.tgz")
        subprocess.run(["tar", "-czf", staged, "-C", package, "blob"], check=True)
        self.keys.sign("ec", staged, staged + ".sig")
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 2), ["prog ", "prog -r 130"])
        self.assertEqual(self.notes(inst, 130),
                         [ARCHIVE + " not installed: no room for a private copy of ttupgrade.tgz "
                          "(No space left on device)"])
        self.assert_staged_gone(inst)
        self.assertFalse(os.path.exists(os.path.join(inst.data, "blob")))


if __name__ == "__main__":
    unittest.main()
