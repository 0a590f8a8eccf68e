"""Runs the real panel with its file root moved to a test folder, on the given port (0: a free one):
launch_panel.py <root> <reconcile seconds> <port> <panel arguments...>"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import panel  # noqa: E402

panel.ROOT = sys.argv[1]
panel.RECONCILE_SECONDS = float(sys.argv[2])
panel.PORT = int(sys.argv[3])
sys.exit(panel.main(sys.argv[4:]))
