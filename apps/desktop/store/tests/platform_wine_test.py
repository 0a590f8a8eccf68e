"""The store's Windows layer, cross-built and run under Wine through its probe.

Usage: platform_wine_test.py <cross-build folder>
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', '..', 'tests', 'support', 'windows'))
from wine import WineTestCase, main  # noqa: E402

ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3


class StoreLayerUnderWine(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.probe_program = cls.built('test-programs', 'store_platform_probe.exe')
        os.makedirs(cls.wine.host_path('C:\\store'), exist_ok=True)

    def probe(self, *arguments):
        run = self.wine.run(self.probe_program, *arguments)
        self.assertEqual(run.status, 0, run.stderr)
        return run.stdout.rstrip('\r\n')

    def message(self, code):
        text = self.probe('message', str(code))
        self.assertNotEqual(text, 'Windows error %d' % code)
        return text

    def test_writes_and_replaces_with_non_ascii_names(self):
        target = 'C:\\store\\конфиг.json'
        self.assertEqual(self.probe('write', 'C:\\store\\новый.tmp', 'текст'), 'ok')
        self.assertEqual(self.probe('replace', 'C:\\store\\новый.tmp', target), 'ok')
        with open(self.wine.host_path(target), 'rb') as f:
            self.assertEqual(f.read(), 'текст'.encode())
        self.assertEqual(self.probe('write', target, 'коротко'), 'ok')
        with open(self.wine.host_path(target), 'rb') as f:
            self.assertEqual(f.read(), 'коротко'.encode())

    def test_failures_carry_the_path_and_the_systems_own_message(self):
        missing_folder = 'C:\\нет папки\\bundle.json'
        self.assertEqual(self.probe('write', missing_folder, 'x'),
                         missing_folder + ': ' + self.message(ERROR_PATH_NOT_FOUND))
        target = 'C:\\store\\config.json'
        self.assertEqual(self.probe('replace', 'C:\\store\\missing.tmp', target),
                         target + ': ' + self.message(ERROR_FILE_NOT_FOUND))


if __name__ == '__main__':
    main(__doc__)
