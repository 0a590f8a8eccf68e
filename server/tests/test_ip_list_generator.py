"""The default-list generator's reading of the country table."""

import importlib.util
import os
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
spec = importlib.util.spec_from_file_location(
    "generate", os.path.join(ROOT, "tools", "ip-list", "generate.py"))
generate = importlib.util.module_from_spec(spec)
spec.loader.exec_module(generate)


class GeneratorTest(unittest.TestCase):
    def test_country_rows_become_merged_networks(self):
        table = ("5.0.0.0,5.0.2.255,RU\n"      # 768 addresses: a /23 and a /24
                 "5.0.3.0,5.0.3.255,DE\n"
                 "46.0.0.0,46.0.0.255,RU\n"
                 "46.0.1.0,46.0.1.255,RU\n"    # neighbours merge
                 "46.0.2.0,46.0.2.0,RU\n")
        self.assertEqual([str(n) for n in generate.networks_from_csv(table)],
                         ["5.0.0.0/23", "5.0.2.0/24", "46.0.0.0/23", "46.0.2.0/32"])

    def test_malformed_rows_stop_the_run(self):
        for table in ("5.0.0.0,5.0.0.255\n", "5.0.0.0,5.0.0.300,RU\n", "5.0.1.0,5.0.0.0,RU\n"):
            with self.subTest(table=table), self.assertRaises(ValueError):
                generate.networks_from_csv(table)


if __name__ == "__main__":
    unittest.main()
