#!/usr/bin/env bash
# Plants small faults in src/ one at a time and reports which ones the tests
# catch: a flipped comparison, && <-> ||, true <-> false, an integer literal
# off by one, a negated if. The Windows-only files are left out, and so are
# headers: a fault in one would rebuild most of the tree.
#
# Usage: scripts/mutants.sh [COUNT] [SEED]     (defaults: 20 faults, seed 1)
#
# Works on a scratch copy of the tree (MUTANTS_DIR, default a fresh
# directory under /tmp), never on this checkout: builds its build/native
# once, then for each fault patches one file, rebuilds incrementally, runs
# the unit tests and the native black-box suite (stopping at the first
# failure), and puts the file back. The same COUNT and SEED plant the same
# faults. Prints one line per fault and a summary: killed, survived, did
# not compile. Not part of the test command: it takes minutes per fault.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
count=${1:-20}
seed=${2:-1}
[[ $count =~ ^[0-9]+$ && $seed =~ ^[0-9]+$ ]] || { echo "usage: scripts/mutants.sh [COUNT] [SEED]" >&2; exit 2; }

scratch=${MUTANTS_DIR:-$(mktemp -d /tmp/helper-mutants.XXXXXX)}
tree=$scratch/tree
mkdir -p "$tree" "$scratch/logs"
echo "scratch: $scratch"

# Tracked and new files as they stand in this checkout; no build output.
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - -cf - | (cd "$tree" && tar -xf -) || { echo "copying the tree failed" >&2; exit 1; }

cd "$tree" || exit 1
echo "building $tree/build/native"
if ! scripts/build.sh native >"$scratch/logs/build-base.log" 2>&1; then
  echo "the unchanged tree does not build; see $scratch/logs/build-base.log" >&2
  exit 1
fi

# Lists the sites, picks COUNT of them for SEED, and writes one line each:
# FILE<TAB>LINE<TAB>COLUMN<TAB>KIND<TAB>ORIGINAL<TAB>REPLACEMENT
python3 - "$count" "$seed" >"$scratch/plan.tsv" <<'EOF'
import random, re, sys
from pathlib import Path

count, seed = int(sys.argv[1]), int(sys.argv[2])

def masked(line, in_block):
    """The line with comments and string/char literals blanked, so that
    sites are only found in code. Returns (text, still in a block comment)."""
    out, i, n = [], 0, len(line)
    while i < n:
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                out.append(" " * (n - i)); i = n; break
            out.append(" " * (end + 2 - i)); i = end + 2; in_block = False
        elif line.startswith("//", i):
            out.append(" " * (n - i)); i = n
        elif line.startswith("/*", i):
            in_block = True
        elif line[i] in "\"'":
            q, j = line[i], i + 1
            while j < n and line[j] != q:
                j += 2 if line[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i)); i = j + 1
        else:
            out.append(line[i]); i += 1
    return "".join(out)[:n], in_block

def closing_paren(text, open_at):
    depth = 0
    for k in range(open_at, len(text)):
        if text[k] == "(":
            depth += 1
        elif text[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1

FLIP = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
sites = {"comparison": [], "logic": [], "bool": [], "off-by-one": [], "negated-if": []}
files = sorted(p for p in Path("src").rglob("*")
               if p.suffix == ".cpp" and "win32" not in p.parts)
for path in files:
    in_block, in_raw = False, False
    for no, line in enumerate(path.read_text(encoding="utf-8").split("\n"), 1):
        # Raw string literals (tables, page text) span lines: no code there.
        if in_raw:
            if ')"' in line:
                in_raw = False
            continue
        if 'R"' in line and ')"' not in line.split('R"', 1)[1]:
            in_raw = True
            continue
        code, in_block = masked(line, in_block)
        if code.lstrip().startswith("#") or "static_assert" in code:
            continue
        for m in re.finditer(r"(?<=[\w)\]] )(<=|>=|==|!=|<|>)(?= )", code):
            sites["comparison"].append((path, no, m.start(), m.group(1), FLIP[m.group(1)]))
        for m in re.finditer(r"(?<= )(&&|\|\|)(?= )", code):
            sites["logic"].append((path, no, m.start(), m.group(1), "||" if m.group(1) == "&&" else "&&"))
        for m in re.finditer(r"\b(true|false)\b", code):
            sites["bool"].append((path, no, m.start(), m.group(1), "false" if m.group(1) == "true" else "true"))
        for m in re.finditer(r"(?<![\w.'])(\d+)(?![\w.'])", code):
            sites["off-by-one"].append((path, no, m.start(), m.group(1), None))
        for m in re.finditer(r"\bif \(", code):
            open_at = m.end() - 1
            close_at = closing_paren(code, open_at)
            # Not an if with an initializer or a declaration.
            if close_at > 0 and not re.search(r";|(?<![=!<>])=(?!=)", code[open_at:close_at]):
                cond = line[open_at + 1:close_at]
                sites["negated-if"].append((path, no, open_at + 1, cond, "!(" + cond + ")"))

rng = random.Random(seed)
pools = {kind: rng.sample(found, len(found)) for kind, found in sites.items()}
kinds = sorted(pools)
chosen = []
while len(chosen) < count and any(pools.values()):
    kind = rng.choice([k for k in kinds if pools[k]])
    path, no, col, original, replacement = pools[kind].pop()
    if kind == "off-by-one":
        n = int(original)
        replacement = str(n + 1 if n == 0 or rng.random() < 0.5 else n - 1)
    chosen.append((str(path), str(no), str(col), kind, original, replacement))
for row in chosen:
    print("\t".join(row))
EOF

# patch FILE LINE COLUMN ORIGINAL REPLACEMENT: replaces ORIGINAL at that spot.
patch_site() {
  python3 - "$@" <<'EOF'
import sys
path, no, col, original, replacement = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
lines = open(path, encoding="utf-8", newline="").read().split("\n")
line = lines[no - 1]
assert line[col:col + len(original)] == original, (path, no, line)
lines[no - 1] = line[:col] + replacement + line[col + len(original):]
open(path, "w", encoding="utf-8", newline="").write("\n".join(lines))
EOF
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
# A fault may make the helper loop or hang: a run that outlasts its limit
# counts as caught.
run_tests() {  # LOG: unit tests, then the native black-box suite
  local log=$1
  timeout -k 10 900 ctest --test-dir build/native --stop-on-failure --timeout 300 >"$log" 2>&1 || { echo unit; return 1; }
  timeout -k 10 1500 env HELPER_KIND=native HELPER_CMD="$tree/build/native/helper" \
    /usr/bin/python3 -m pytest -q -x -p no:cacheprovider -n 2 --dist loadfile \
    --basetemp="$scratch/pytest" -m "not slow and not timing" tests/blackbox >>"$log" 2>&1 || { echo black-box; return 1; }
  return 0
}

if [ "${MUTANTS_SKIP_BASELINE:-0}" != 1 ]; then
  echo "checking that the unchanged tree passes"
  if ! where=$(run_tests "$scratch/logs/baseline.log"); then
    echo "the unchanged tree fails its $where tests; see $scratch/logs/baseline.log" >&2
    exit 1
  fi
fi

killed=0 survived=0 broken=0 n=0
total=$(wc -l <"$scratch/plan.tsv")
while IFS=$'\t' read -r -u 3 file line col kind original replacement; do
  n=$((n + 1))
  cp "$file" "$scratch/original"
  patch_site "$file" "$line" "$col" "$original" "$replacement" || { cp "$scratch/original" "$file"; continue; }
  log=$scratch/logs/$n.log
  label=$(printf '%2d/%d %s:%s %s: %s -> %s' "$n" "$total" "$file" "$line" "$kind" "$original" "$replacement")
  if ! cmake --build build/native -j 2 >"$log" 2>&1; then
    broken=$((broken + 1)); echo "$label: did not compile"
  elif where=$(run_tests "$log.tests"); then
    survived=$((survived + 1)); echo "$label: SURVIVED"
  else
    killed=$((killed + 1)); echo "$label: killed ($where)"
  fi
  # A fresh time stamp, so that the next build compiles the original again.
  cp "$scratch/original" "$file"
done 3<"$scratch/plan.tsv"

echo "summary (seed $seed): $killed killed, $survived survived, $broken did not compile, of $n"
