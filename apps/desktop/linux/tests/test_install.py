"""install-linux.sh into a staging root: owners, modes, the polkit action, the missing tools."""

import os
import stat
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
HELPER = "/usr/local/lib/quoltvpn/linux_helper.py"
POLICY = "/usr/share/polkit-1/actions/org.quoltvpn.tunnel.policy"


@unittest.skipUnless(os.geteuid() == 0, "the installer runs as root")
class InstallTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.root = self.temp.name

    def install(self):
        return subprocess.run(["bash", os.path.join(SOURCE, "install-linux.sh")],
                              env=dict(os.environ, QUOLT_INSTALL_ROOT=self.root),
                              capture_output=True, text=True, timeout=60, check=False)

    def tool(self, path):
        full = self.root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n")
        os.chmod(full, 0o755)

    def test_installs_a_root_only_helper_and_a_policy_for_exactly_that_command(self):
        # A helper left writable by someone else is put right.
        os.makedirs(os.path.dirname(self.root + HELPER), mode=0o777)
        with open(self.root + HELPER, "w", encoding="utf-8") as f:
            f.write("# stale\n")
        os.chmod(self.root + HELPER, 0o666)
        os.chmod(os.path.dirname(self.root + HELPER), 0o777)

        finished = self.install()
        self.assertEqual(finished.returncode, 0, finished.stderr)
        for path, mode in ((HELPER, 0o755), (os.path.dirname(HELPER), 0o755), (POLICY, 0o644)):
            info = os.stat(self.root + path)
            self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (0, 0, mode),
                             path)
        with open(self.root + HELPER, "rb") as installed, \
                open(os.path.join(SOURCE, "linux_helper.py"), "rb") as source:
            self.assertEqual(installed.read(), source.read())

        actions = ElementTree.parse(self.root + POLICY).getroot().findall("action")
        self.assertEqual(len(actions), 1)
        annotations = {a.get("key"): a.text for a in actions[0].findall("annotate")}
        self.assertEqual(annotations, {
            "org.freedesktop.policykit.exec.path": "/usr/bin/python3",
            "org.freedesktop.policykit.exec.argv1": HELPER,
        })
        defaults = {d.tag: d.text for d in actions[0].find("defaults")}
        self.assertEqual(defaults["allow_active"], "auth_admin_keep")
        self.assertTrue(all(v.startswith("auth_admin") for v in defaults.values()), defaults)

    def test_says_which_tools_are_missing(self):
        finished = self.install()
        self.assertEqual(finished.returncode, 0, finished.stderr)
        for tool in ("pkexec", "/usr/bin/python3", "wg-quick", "awg-quick"):
            self.assertIn("Не найден " + tool, finished.stderr)

        for path in ("/usr/bin/pkexec", "/usr/bin/python3", "/usr/bin/wg-quick",
                     "/usr/local/bin/awg-quick"):
            self.tool(path)
        finished = self.install()
        self.assertEqual((finished.returncode, finished.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
