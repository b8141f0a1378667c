#!/bin/sh
# Runs one fuzz target briefly as a test: run_fuzz_target.sh TARGET CORPUS LIMIT SECONDS
# LIMIT is the input size the code under test enforces. Inputs may reach a
# little past it (room for a newline or a frame's own bytes); two seeds of
# the first corpus file, padded with leading blanks (white space every JSON
# reader skips) to LIMIT and LIMIT + 1 bytes, put the limit in reach of the
# first mutations, and -len_control=0 lets mutations grow to it at once
# instead of creeping up from the corpus sizes. New inputs go to a scratch
# folder; the corpus in the tree stays as it is.
set -u
target=$1 corpus=$2 limit=$3 seconds=$4
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
seed=$(ls "$corpus" | head -n 1)
size=$(wc -c < "$corpus/$seed")
for length in "$limit" $((limit + 1)); do
  { head -c $((length - size)) /dev/zero | tr '\0' ' '; cat "$corpus/$seed"; } > "$scratch/padded_$length"
done
"$target" -max_len=$((limit + 16)) -len_control=0 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  "$scratch" "$corpus"
