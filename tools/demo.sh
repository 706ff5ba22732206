#!/bin/sh
# The demonstration: boots the simulated VM.
set -eu
sim=build/host/bin/quna-sim
echo "== an ordinary guest"
$sim boot
echo
echo "== a TDX trust domain, measuring the simulator itself into MR 3 (RTMR 2)"
$sim boot --tdx --measure "$sim:3"
