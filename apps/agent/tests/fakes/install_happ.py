#!/usr/bin/python3
"""Stand-in for the Happ installer's configuration-only mode: one Xray client per enabled Happ
device of the panel's store, written to the ingress folder."""

import json
import os
import sys

ROOT = os.environ["FAKE_ROOT"]
STATE = os.environ["FAKE_STATE"]

with open(os.path.join(STATE, "calls.log"), "a") as f:
    f.write(json.dumps(["quolt-install-happ"] + sys.argv[1:]) + "\n")
if sys.argv[1:] != ["--config-only"] or os.path.exists(os.path.join(STATE, "fail-installer")):
    sys.exit(1)
with open(os.path.join(ROOT, "etc/rer-azezodo/devices.json")) as f:
    devices = json.load(f)["devices"]
clients = [
    {"id": d["uuid"], "email": d["name"], "flow": "xtls-rprx-vision"}
    for d in devices
    if d["kind"] == "happ" and d["enabled"]
]
with open(os.path.join(ROOT, "etc/rer-azezodo/happ/config.json"), "w") as f:
    json.dump({"clients": clients}, f)
