#!/bin/sh
# The demonstration: boots the simulated VM.
set -eu
exec build/host/bin/quna-sim boot
