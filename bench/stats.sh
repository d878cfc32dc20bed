# shellcheck shell=bash
# Shell helpers of the bench scripts: medians, minima, ratios and the lines of the result tables.
# Sourced by bench/run, bench/load and bench/session_setup; $results names the file that say
# appends to.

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

# say TEXT...: prints a line of the results and appends it to $results.
# shellcheck disable=SC2154
say() { printf '%s\n' "$*" | tee -a "$results"; }
