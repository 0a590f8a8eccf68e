"""Runs the real panel with its file root moved to a test folder and a free port:
launch_panel.py <root> <reconcile seconds> <panel arguments...>"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import panel  # noqa: E402

panel.ROOT = sys.argv[1]
panel.RECONCILE_SECONDS = float(sys.argv[2])
panel.PORT = 0
sys.exit(panel.main(sys.argv[3:]))
