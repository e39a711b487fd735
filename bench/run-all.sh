#!/usr/bin/env bash
# Runs the back-ends' benchmark programs that the build has made, one after
# the other, and prints their figures in one table. Build first
# (scripts/build.sh); BUILD_DIR picks another build folder.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${BUILD_DIR:-$root/build}/bench
programs=(bench_stm32_uart_update bench_uart_backend bench_mcuboot_upload)

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
failed=0
ran=0
for name in "${programs[@]}"; do
  program=$bench/$name
  [[ -x $program ]] || continue
  ran=$((ran + 1))
  echo "running $name ..." >&2
  start=$(date +%s.%N)
  output=$("$program" 2>&1)
  status=$?
  seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }')
  # A line that starts in the first column and has no gap of two blanks is a
  # heading; any other line is a figure: its name, then its values, which
  # are joined with "; " where the program set them apart by blanks.
  printf '%s\n' "$output" | awk -v bench="${name#bench_}" -F'\t' '
    NF == 0 || $0 ~ /^[[:space:]]*$/ { next }
    /^[^[:space:]]/ && $0 !~ /  / { printf "%s\t(what)\t%s\n", bench, $0; next }
    {
      line = $0
      sub(/^[[:space:]]+/, "", line)
      sub(/[[:space:]]+$/, "", line)
      if (match(line, /  +/)) {
        key = substr(line, 1, RSTART - 1)
        value = substr(line, RSTART + RLENGTH)
      } else {
        key = line
        value = ""
      }
      gsub(/  +\(/, " (", value)
      gsub(/  +/, "; ", value)
      printf "%s\t%s\t%s\n", bench, key, value
    }' >>"$rows"
  if ((status != 0)); then
    failed=1
    printf '%s\tstatus\tFAILED (exit %d)\n' "${name#bench_}" "$status" >>"$rows"
  fi
  printf '%s\trun time\t%s\n' "${name#bench_}" "$seconds" >>"$rows"
done

if ((ran == 0)); then
  echo "no benchmark programs in $bench; build first (scripts/build.sh)" >&2
  exit 1
fi

awk -F'\t' '
  { for (i = 1; i <= 3; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    h[1] = "benchmark"; h[2] = "figure"; h[3] = "value"
    for (i = 1; i <= 3; ++i) if (length(h[i]) > w[i]) w[i] = length(h[i])
    line = sprintf("| %-" w[1] "s | %-" w[2] "s | %-" w[3] "s |", h[1], h[2], h[3])
    print line
    printf "|"; for (i = 1; i <= 3; ++i) { s = ""; for (j = 0; j < w[i] + 2; ++j) s = s "-"; printf "%s|", s }; print ""
    for (r = 1; r <= NR; ++r) {
      name = (r > 1 && cell[r, 1] == cell[r - 1, 1]) ? "" : cell[r, 1]
      printf "| %-" w[1] "s | %-" w[2] "s | %-" w[3] "s |\n", name, cell[r, 2], cell[r, 3]
    }
  }' "$rows"

# The UART back-end against stm32flash on the paced line, as the columns
# that the limits are set on.
awk -F'\t' '
  function first(value) { sub(/ \(.*/, "", value); return value }
  function judged(value,    v) {
    v = first(value)
    if (match(value, /limit [^:]*: [^)]*/)) v = v " (" substr(value, RSTART, RLENGTH) ")"
    return v
  }
  $1 != "uart_backend" { next }
  $2 == "ours, wall time" { ours = first($3) }
  $2 == "stm32flash, wall time" { theirs = first($3) }
  $2 == "ratio ours/stm32flash" && ratio == "" { ratio = judged($3) }
  $2 == "share of the line limit" { share = first($3) }
  $2 == "our CPU / wall time" { cpu = judged($3) }
  END {
    if (ours == "") exit
    print ""
    print "UART back-end, paced 460800-baud line (medians of the turns):"
    print "| ours | stm32flash | ours / stm32flash | share of the line limit | our CPU / wall time |"
    print "|---|---|---|---|---|"
    printf "| %s | %s | %s | %s | %s |\n", ours, theirs, ratio, share, cpu
  }' "$rows"
exit $failed
