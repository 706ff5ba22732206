#!/bin/sh
# The demonstration: boots the simulated VM twice with the firmware images.
# The first boot configures VLANs, repairs a driver through the health
# manager and commits a resolution; the second boot publishes it. Then a boot
# of a TDX trust domain shows the measurements. Runs without a terminal, and
# with one: every boot is given its script.
set -eu
sim=build/bin/quna-sim
state=build/host/demo-state
rm -rf "$state"
echo "=== first boot ==="
"$sim" boot --state "$state" --script tools/demo/first_boot.setup
echo
echo "=== second boot ==="
"$sim" boot --state "$state" --script tools/demo/second_boot.setup
echo
echo "=== a trust domain ==="
"$sim" boot --tdx --measure tools/demo/payload.txt:2 --state "$state" --script /dev/null
