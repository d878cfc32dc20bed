# shellcheck shell=bash
# Shell helpers of the bench scripts: medians, minima, ratios, the cores a process may run on and
# the lines of the result tables. Sourced by bench/run, bench/load and bench/session_setup;
# $results names the file that say appends to.

# median VALUES...: prints the median.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# minimum VALUES...: prints the least value.
minimum() { printf '%s\n' "$@" | sort -g | head -1; }

# verdict CONDITION: prints "met" when the awk condition holds, else "missed".
verdict() { awk "BEGIN { print (($1) ? \"met\" : \"missed\") }"; }

# calc EXPRESSION [DIGITS]: prints the value of an awk expression.
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }

# allowed_cores [PREFIX...]: prints the cores that a process started through PREFIX (such as
# taskset -c LIST; none: as this shell starts one) may run on, one a line.
allowed_cores() {
  local ranges range
  # shellcheck disable=SC2016 # the awk program's own $2
  IFS=, read -ra ranges < <("$@" awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  for range in "${ranges[@]}"; do
    seq "${range%-*}" "${range#*-}"
  done
}

# say TEXT...: prints a line of the results and appends it to $results.
# shellcheck disable=SC2154
say() { printf '%s\n' "$*" | tee -a "$results"; }
