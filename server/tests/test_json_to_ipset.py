"""The list converter: its checks, the shipped default list, and loading into a real ipset."""

import importlib.util
import json
import os
import random
import subprocess
import tempfile
import unittest

from netns_fixture import PYTHON, Namespaces, require_root_and_tools

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.dirname(HERE)
CONVERTER = os.path.join(SERVER, "json_to_ipset.py")
DEFAULT_LIST = os.path.join(SERVER, "amnezia-ip.json")

spec = importlib.util.spec_from_file_location("converter", CONVERTER)
converter = importlib.util.module_from_spec(spec)
spec.loader.exec_module(converter)

FILLER = [f"11.{i}.0.0/16" for i in range(120)]


def list_text(*hostnames, filler=FILLER):
    return json.dumps([{"hostname": h} for h in (*filler, *hostnames)])


class CheckTest(unittest.TestCase):
    def test_accepted_lists(self):
        cases = [
            ("plain", list_text().encode(), 120),
            ("byte-order mark", b"\xef\xbb\xbf" + list_text().encode(), 120),
            ("blanks, bare address, netmask and host mask", list_text(
                " 8.8.8.8 ", "9.9.9.0/255.255.255.0", "9.9.10.0/0.0.0.255").encode(), 123),
            ("other members ignored", json.dumps(
                [{"hostname": n, "comment": 1} for n in FILLER]).encode(), 120),
            ("same network twice counts once", list_text("11.0.0.0/16", "11.0.0.0/255.255.0.0").encode(), 120),
            ("public exceptions, multicast, spanning blocks", list_text(
                "192.0.0.9/32", "192.0.0.10/31", "224.0.0.0/8", "172.0.0.0/8").encode(), 124),
            ("prefix 8, exactly 100 networks", list_text("1.0.0.0/8", filler=FILLER[:99]).encode(), 100),
        ]
        for name, data, count in cases:
            with self.subTest(name):
                self.assertEqual(len(converter.parse_list(data)), count)

    def test_refused_lists(self):
        cases = [
            ("not UTF-8", b"[\xff]", "utf-8"),
            ("not JSON", b"[{", "Expecting"),
            ("root", b'{"hostname": "8.8.8.0/24"}', "JSON root must be an array"),
            ("hostname missing", list_text().replace('"hostname"', '"host"', 1).encode(),
             "Invalid hostname at entry 1"),
            ("hostname not a string", json.dumps([*({"hostname": n} for n in FILLER), {"hostname": 5}]).encode(),
             "Invalid hostname at entry 121"),
            ("element not an object", json.dumps(["8.8.8.0/24"]).encode(), "Invalid hostname at entry 1"),
            ("host bits", list_text("1.2.3.1/24").encode(), "has host bits set"),
            ("private", list_text("10.0.0.0/8").encode(),
             "Non-public/non-IPv4 network at entry 121: 10.0.0.0/8"),
            ("reserved range inside 192.0.0.0/24", list_text("192.0.0.8/30").encode(),
             "Non-public/non-IPv4 network at entry 121: 192.0.0.8/30"),
            ("prefix 7", list_text("2.0.0.0/7").encode(), "Non-public/non-IPv4 network at entry 121: 2.0.0.0/7"),
            ("IPv6", list_text("2001:db8::/32").encode(), "Non-public/non-IPv4 network at entry 121"),
            ("99 networks", list_text(filler=FILLER[:99]).encode(), "Unexpected number of networks: 99"),
            ("150 copies of one network", json.dumps([{"hostname": "8.8.8.0/24"}] * 150).encode(),
             "Unexpected number of networks: 1"),
            ("200,001 networks", json.dumps(
                [{"hostname": f"{20 + i // 65536}.{i // 256 % 256}.{i % 256}.0/24"} for i in range(200_001)]).encode(),
             "Unexpected number of networks: 200001"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaises(converter.ListError) as caught:
                    converter.parse_list(data)
                self.assertIn(message, str(caught.exception))

    def test_usual_shape_is_read_as_the_json_module_reads_it(self):
        # Lists of the usual shape skip the json module; anything else must go to it.
        usual = ['[{"hostname": "8.8.8.0/24"}, {"hostname": " 1.1.1.1 "}]', "[]", " [ ]\n",
                 '[\n  {\n    "hostname" : "8.8.8.0/24"\n  }\r\n]\t']
        other = ['[{"hostname": "8.8.8.0/24"},]', '[{"hostname": "8.8.8.0/24"} {"hostname": "1.1.1.0/24"}]',
                 '[{"hostname": "8.8.8.0/24"} {"hostname": "1.1.1.0/24"},]',
                 '[,{"hostname": "8.8.8.0/24"}]', '[{"hostname": "8.8.8.0/24"}]]', '[[{"hostname": "8.8.8.0/24"}]]',
                 '[{"hostname": "8.8.8.0/24", "comment": 1}]', '[{"host\\u006eame": "8.8.8.0/24"}]',
                 '[{"hostname": "8.8.8.0/24"}\f]', '[{"hostname": "8.8.8.\\u0030/24"}]', '{"hostname": "8.8.8.0/24"}']
        for text in usual:
            with self.subTest(text=text):
                self.assertEqual(converter.usual_hostnames(text), [e["hostname"] for e in json.loads(text)])
        for text in other:
            with self.subTest(text=text):
                self.assertIsNone(converter.usual_hostnames(text))

        # Damaged copies of a usual list: read either the same way as by the json module, or not
        # at all by the shortcut.
        base = '[{"hostname": "8.8.8.0/24"}, {"hostname": " 1.1.1.1"},\n {"hostname": "9.9.9.0/24"}]'
        alphabet = '[]{},:" \n\t\\/.0aehnmost'
        generator = random.Random(1733)
        for _ in range(3000):
            chars = list(base)
            for _ in range(generator.randint(1, 3)):
                position = generator.randrange(len(chars) + 1)
                action = generator.choice(("insert", "delete", "replace"))
                if action == "insert":
                    chars.insert(position, generator.choice(alphabet))
                elif position < len(chars):
                    chars[position:position + 1] = [] if action == "delete" else [generator.choice(alphabet)]
            text = "".join(chars)
            shortcut = converter.usual_hostnames(text)
            if shortcut is not None:
                self.assertEqual(shortcut, [e["hostname"] for e in json.loads(text)], text)

    def test_file_errors_name_the_absolute_path(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "none.json")
            with self.assertRaises(converter.ListError) as caught:
                converter.load_list(os.path.relpath(missing))
            self.assertEqual(str(caught.exception), f"Invalid {missing}: No such file or directory")

    def test_default_list_passes_the_checks(self):
        result = subprocess.run([PYTHON, CONVERTER, "--check", DEFAULT_LIST],
                                capture_output=True, text=True, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreater(int(result.stdout), 1000)  # a whole country, not a sample


class IpsetTest(unittest.TestCase):
    """Loading into a real ipset inside a namespace of the test's own."""

    @classmethod
    def setUpClass(cls):
        require_root_and_tools("ipset")

    def setUp(self):
        self.ns = Namespaces(self, "j")
        self.ns.add("a")
        self.folder = tempfile.mkdtemp(prefix="rer-azezodo-json-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder])

    def load(self, text, *args):
        path = os.path.join(self.folder, "list.json")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        return self.ns.exec("a", [PYTHON, CONVERTER, path, *args], check=False)

    def members(self, name="rer-azezodo-direct"):
        saved = self.ns.exec("a", ["ipset", "save", name]).stdout.splitlines()
        return {line.split()[2] for line in saved if line.startswith("add ")}

    def sets(self):
        return set(self.ns.exec("a", ["ipset", "list", "-n"]).stdout.split())

    def test_load_swap_and_refusal(self):
        first = self.load(list_text("8.8.8.0/24"))
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.members(), {*FILLER, "8.8.8.0/24"})

        # A set left over from an interrupted run does not stop the next one.
        self.ns.exec("a", ["ipset", "create", "rer-azezodo-direct-new", "hash:net"])
        second = self.load(list_text("9.9.9.0/24", filler=FILLER[10:]))
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.members(), {*FILLER[10:], "9.9.9.0/24"})

        refused = self.load(list_text("10.0.0.0/8"))
        self.assertEqual(refused.returncode, 1)
        self.assertIn("Non-public/non-IPv4 network at entry 121: 10.0.0.0/8", refused.stderr)
        self.assertEqual(self.members(), {*FILLER[10:], "9.9.9.0/24"})
        self.assertEqual(self.sets(), {"rer-azezodo-direct"})

        other = self.load(list_text(), "rer-azezodo-test")
        self.assertEqual(other.returncode, 0, other.stderr)
        self.assertEqual(self.members("rer-azezodo-test"), set(FILLER))
        self.assertEqual(self.load(list_text(), "bad name\nadd x").returncode, 2)


if __name__ == "__main__":
    unittest.main()
