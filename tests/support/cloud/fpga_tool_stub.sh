#!/bin/sh
# A stand-in for the cloud vendor's FPGA tool. Appends its arguments, one a
# line, then "--", to $FPGA_STUB_DIR/calls.log; prints
# $FPGA_STUB_DIR/<first argument>.json and exits with the number in
# <first argument>.status when that file exists (0 otherwise).
for a in "$@"; do printf '%s\n' "$a"; done >>"$FPGA_STUB_DIR/calls.log"
echo "--" >>"$FPGA_STUB_DIR/calls.log"
echo "stub diagnostics" >&2
reply="$FPGA_STUB_DIR/$1.json"
if [ -f "$reply" ]; then cat "$reply"; fi
if [ -f "$FPGA_STUB_DIR/$1.status" ]; then exit "$(cat "$FPGA_STUB_DIR/$1.status")"; fi
exit 0
