#!/usr/bin/python3
"""Benchmark of the routing service's list step, run by hand as root (not part of the tests):

    python3 server/tests/bench_routing_list.py [networks (default 200000)] [repeats (default 5)]

In a network namespace of its own it measures, as CPU time (user + system of every process) and
wall time, the median of the repeats:
  - a bare `ipset restore` of a new hash:net set holding the list's networks (the floor);
  - a full load of the list by the converter (a changed list: checked, converted, swapped in);
  - the routing script's run when the list is unchanged and the set intact, and when the list
    changed, with a stand-in exit link so that the run is complete;
  - the list step alone when the list is unchanged: the routing script cut after its list step
    less the same script cut before it.
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_fixture import ENV  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.dirname(HERE)
CONVERTER = os.path.join(SERVER, "json_to_ipset.py")
ROUTING = os.path.join(SERVER, "awg-routing.sh")
NS = f"rzbench{os.getpid()}"


def networks(count):
    """Distinct public /24 networks from 11.0.0.0 on (never a reserved block)."""
    return [f"{11 + i // 65536}.{(i // 256) % 256}.{i % 256}.0/24" for i in range(count)]


def measured(args, stdin=None):
    """(cpu seconds, wall seconds) of one command run to its end in the namespace."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(["ip", "netns", "exec", NS, *args], input=stdin, check=True, env=ENV,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime, wall


def median_of(repeats, prepare, args, stdin=None):
    samples = []
    for _ in range(repeats):
        prepare()
        samples.append(measured(args, stdin))
    return statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples)


def sh(*commands):
    for command in commands:
        subprocess.run(["ip", "netns", "exec", NS, *command.split()], check=True, env=ENV,
                       capture_output=True, timeout=60)


def main(argv):
    count = int(argv[0]) if argv else 200_000
    repeats = int(argv[1]) if len(argv) > 1 else 5
    nets = networks(count)
    work = tempfile.mkdtemp(prefix="rer-azezodo-bench-")
    list_path = os.path.join(work, "amnezia-ip.json")
    with open(list_path, "w", encoding="ascii") as handle:
        json.dump([{"hostname": network} for network in nets], handle)
    restore = ("create bench hash:net family inet maxelem 262144\n"
               + "".join(f"add bench {network}\n" for network in nets)).encode()
    env = ["env", f"RER_AZEZODO_CONF={work}", f"RER_AZEZODO_RUN={work}", f"RER_AZEZODO_CONVERTER={CONVERTER}",
           "RER_AZEZODO_PROXY_ACCOUNTS=", f"PATH={ENV['PATH']}"]
    subprocess.run(["ip", "netns", "add", NS], check=True, env=ENV, timeout=60)
    try:
        sh("ip link set lo up", "ip link add up0 type veth peer name up1",
           "ip addr add 10.99.0.1/24 dev up0", "ip link set up0 up", "ip link set up1 up",
           "ip route add default via 10.99.0.2", "ip link add awg1 type veth peer name awg1p",
           "ip link set awg1 up", "ip link set awg1p up")
        results = []

        def destroy_bench():
            subprocess.run(["ip", "netns", "exec", NS, "ipset", "destroy", "bench"], env=ENV,
                           capture_output=True, timeout=60)
        results.append(("bare ipset restore", median_of(repeats, destroy_bench, ["ipset", "restore"], restore)))
        destroy_bench()

        def touch_list():  # same networks, new content: the next run must load it
            with open(list_path, "a", encoding="ascii") as handle:
                handle.write(" ")
        results.append(("converter, full load", median_of(repeats, touch_list, ["/usr/bin/python3", CONVERTER, list_path])))

        routing = env + ["bash", ROUTING, "10.66.0.0/24", "192.0.0.10", "awg1"]
        measured(routing)
        results.append(("routing run, list unchanged", median_of(repeats, lambda: None, routing)))
        results.append(("routing run, list changed", median_of(repeats, touch_list, routing)))
        measured(routing)
        with open(ROUTING, encoding="utf-8") as handle:
            script = handle.read()
        heads = []
        for label, step in (("before the list step", "# 1. The list"), ("after the list step", "# 2. The uplink")):
            head = os.path.join(work, f"routing-head-{len(heads)}.sh")
            with open(head, "w", encoding="utf-8") as handle:
                handle.write(script[:script.index("\n" + step)] + "\n")
            heads.append(median_of(repeats, lambda: None, env + ["bash", head, "10.66.0.0/24", "192.0.0.10", "awg1"]))
            results.append((f"script cut {label}", heads[-1]))
        results.append(("list step alone, unchanged", (heads[1][0] - heads[0][0], heads[1][1] - heads[0][1])))
    finally:
        subprocess.run(["ip", "netns", "del", NS], env=ENV, timeout=60)
        subprocess.run(["rm", "-rf", work], timeout=60)

    print(f"{count} networks, median of {repeats} runs")
    for label, (cpu, wall) in results:
        print(f"  {label:32} cpu {cpu * 1000:8.1f} ms   wall {wall * 1000:8.1f} ms")


if __name__ == "__main__":
    main(sys.argv[1:])
