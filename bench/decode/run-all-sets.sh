#!/usr/bin/env bash
# Makes every decode set (once) and runs each with the real and the virtual clock, then prints
# one table of read, wrong, nothing, outputs on negatives and confirmations by path.
#
#   bench/decode/run-all-sets.sh BUILD_DIR [SETS_DIR]      (default SETS_DIR /tmp/decode-sets)
#
# Environment: JOBS runs at a time (2), THREADS decoder threads per run (1), DAMAGE_ITEMS clean
# items per damage cell (94: 20,160 items) and DAMAGE_SEED (52552), DAMAGE_SHARDS pieces the
# damage set is run in (84; its rows are summed), RESUME=1 to keep the runs an earlier call of
# this script finished (a cut run loses only its unfinished shards), SCENE_ITEMS per class of the
# second generator (20), OPTICS_ITEMS per class of the third source (24), SWAP_ITEMS per cell of
# the mark-swap set (12: 144 items) and SWAP_SEED (11), NEIGHBOUR_ITEMS clean items per cell of
# the set damaged toward a neighbouring UIN (10, with 3 scene items: 234 items) and
# NEIGHBOUR_SEED (6101), SCRATCH_ITEMS per cell of the set where the next item carries a scratch
# toward the one before (3: 108 items) and SCRATCH_SEED (6811), DEEP_ITEMS per cell of the set
# where that scratch lies farther from the next item (1: 198 items) and DEEP_SEED (7307),
# FORM_ITEMS per cell of the set where the next item's frame lies near the one before in another
# turn or mirror (1: 360 items) and FORM_SEED (7817), STILL
# frames of a one-frame scene item (30), CLOCKS ("real virtual"), SETS (a regex over set names
# to run).
# Sets that exist are not written again; runs write SETS_DIR/runs/SET.CLOCK.jsonl (and .err),
# under another name until they end.
set -euo pipefail

build=${1:?usage: run-all-sets.sh BUILD_DIR [SETS_DIR]}
sets=${2:-/tmp/decode-sets}
bench=$build/bench/decode/decode_bench
optics=$build/bench/optics/optics_scenes
jobs=${JOBS:-2} threads=${THREADS:-1} still=${STILL:-30} shards=${DAMAGE_SHARDS:-84}
scene_items=${SCENE_ITEMS:-20} optics_items=${OPTICS_ITEMS:-24}
damage_items=${DAMAGE_ITEMS:-94} damage_seed=${DAMAGE_SEED:-52552}
swap_items=${SWAP_ITEMS:-12} swap_seed=${SWAP_SEED:-11}
neighbour_items=${NEIGHBOUR_ITEMS:-10} neighbour_seed=${NEIGHBOUR_SEED:-6101}
scratch_items=${SCRATCH_ITEMS:-3} scratch_seed=${SCRATCH_SEED:-6811}
deep_items=${DEEP_ITEMS:-1} deep_seed=${DEEP_SEED:-7307}
form_items=${FORM_ITEMS:-1} form_seed=${FORM_SEED:-7817}
clocks=${CLOCKS:-real virtual} only=${SETS:-.} resume=${RESUME:-0}
mkdir -p "$sets/runs"

make_scenes() { # NAME SEED [CLASSES]
    [[ -f $sets/$1/items.jsonl ]] && return
    "$bench" --make-scenes "$sets/$1" --seed "$2" --items "$scene_items" --jobs "$jobs" \
        ${3:+--classes "$3"} >/dev/null
}
[[ -f $sets/train/clean/items.jsonl ]] || "$bench" --make-sets "$sets/train" >/dev/null
[[ -f $sets/damage/items.jsonl ]] ||
    "$bench" --make-damage "$sets/damage" --items "$damage_items" --seed "$damage_seed" \
        --jobs "$jobs" >/dev/null
[[ -f $sets/swap/items.jsonl ]] ||
    "$bench" --make-swap "$sets/swap" --items "$swap_items" --seed "$swap_seed" \
        --jobs "$jobs" >/dev/null
[[ -f $sets/neighbour/items.jsonl ]] ||
    "$bench" --make-neighbour "$sets/neighbour" --items "$neighbour_items" --scene-items 3 \
        --seed "$neighbour_seed" --jobs "$jobs" >/dev/null
[[ -f $sets/scratch/items.jsonl ]] ||
    "$bench" --make-neighbour-scratch "$sets/scratch" --items "$scratch_items" \
        --seed "$scratch_seed" --jobs "$jobs" >/dev/null
[[ -f $sets/deep/items.jsonl ]] ||
    "$bench" --make-deep-scratch "$sets/deep" --items "$deep_items" --seed "$deep_seed" \
        --jobs "$jobs" >/dev/null
[[ -f $sets/form/items.jsonl ]] ||
    "$bench" --make-form-scratch "$sets/form" --items "$form_items" --seed "$form_seed" \
        --jobs "$jobs" >/dev/null
make_scenes scope-final 97531
make_scenes scope-faint 97533 faint_stamp,faint_brushed
make_scenes scope-dev 5161
make_scenes scope-keystone 40963 keystone
make_scenes scope-dot-peen-field 80111 dot_peen_field
make_scenes scope-tiny-field 80113 tiny_field
[[ -f $sets/optics/items.jsonl ]] ||
    "$optics" "$sets/optics" --seed 1 --items "$optics_items" --jobs "$jobs" >/dev/null

# The damage set is one long run per clock: dealt round-robin into shards beside its frames, so
# every shard holds every kind of damage and they end together. Shards of an earlier run with
# another count would be summed in, so its runs go.
runs_of_damage() { echo damage | grep -Eq "^($only)"; }
if runs_of_damage && { [[ $resume != 1 ]] ||
    [[ $(cat "$sets/runs/damage.shards" 2>/dev/null) != "$shards" ]]; }; then
    rm -f "$sets"/runs/damage[.~]*
fi
if runs_of_damage; then echo "$shards" >"$sets/runs/damage.shards"; fi
rm -f "$sets"/damage/shard-*.jsonl
awk -v n="$shards" -v dir="$sets/damage" \
    '{ printf "%s\n", $0 > sprintf("%s/shard-%03d.jsonl", dir, (NR - 1) % n) }' \
    "$sets/damage/items.jsonl"

# One line per run: NAME ITEMS_FILE decode_bench options.
plan() {
    for dir in "$sets"/train/*/; do
        echo "train-$(basename "$dir") $dir/items.jsonl --pace 30"
    done
    for file in "$sets"/damage/shard-*.jsonl; do
        file=$(basename "$file" .jsonl)
        echo "damage~${file#shard-} $sets/damage/$file.jsonl --pace 0"
    done
    for dir in "$sets"/scope-*/; do
        echo "$(basename "$dir") $dir/items.jsonl --pace 30 --still $still"
    done
    echo "optics $sets/optics/items.jsonl --pace 0 --still 6"
    echo "swap $sets/swap/items.jsonl --pace 0"
    echo "neighbour $sets/neighbour/items.jsonl --pace 0"
    echo "scratch $sets/scratch/items.jsonl --pace 0"
    echo "deep-scratch $sets/deep/items.jsonl --pace 0"
    echo "form-scratch $sets/form/items.jsonl --pace 0"
}

# A run writes under another name until it ends, so a finished run is one that RESUME can keep.
export bench
plan | grep -E "^($only)" | while read -r name file args; do
    for clock in $clocks; do
        out=$sets/runs/$name.$clock.jsonl
        [[ $resume == 1 && -f $out ]] && continue
        rm -f "$out"
        flag=
        [[ $clock == virtual ]] && flag=--virtual-clock
        echo "$out $file $args --threads $threads${flag:+ $flag}"
    done
done | xargs -P "$jobs" -L 1 sh -c \
    'out=$1; shift; "$bench" "$@" >"$out.part" 2>"${out%.jsonl}.err" && mv "$out.part" "$out"' run

python3 - "$sets/runs" "$sets/damage/items.jsonl" <<'EOF'
import collections, json, pathlib, re, sys
paths = ["neural_fallback", "module_fusion", "positional_vote", "consensus_or_bypass"]
counted = ["positives", "negatives", "read", "wrong", "negative_outputs", "votes_not_read_whole"]
print(f"{'set':34} {'clock':7} {'pos':>5} {'neg':>4} {'read':>5} {'wrong':>5} {'none':>5} "
      f"{'negout':>6} {'neural':>6} {'fusion':>6} {'vote':>5} {'cons':>5} {'vote!w':>6}")
runs = collections.defaultdict(list)  # (set, clock) -> summaries, one a shard
for run in sorted(pathlib.Path(sys.argv[1]).glob("*.jsonl")):
    name, clock = run.stem.rsplit(".", 1)
    name = re.sub(r"~\d+$", "", name)
    lines = [json.loads(l) for l in run.read_text().splitlines() if l.startswith("{")]
    runs[name, clock].append(next((l for l in lines if l.get("summary") and "class" not in l), None))
for (name, clock), shards in runs.items():
    if None in shards:
        print(f"{name:34} {clock:7} (no summary in {shards.count(None)} of {len(shards)})")
        continue
    s = {k: sum(x[k] for x in shards) for k in counted}
    s["paths"] = collections.Counter()
    for x in shards:
        s["paths"].update(x["paths"])
    wrong_pos = s["wrong"] - s["negative_outputs"]
    by = [s["paths"].get(p, 0) for p in paths]
    print(f"{name:34} {clock:7} {s['positives']:5} {s['negatives']:4} {s['read']:5} "
          f"{wrong_pos:5} {s['positives'] - s['read'] - wrong_pos:5} {s['negative_outputs']:6} "
          f"{by[0]:6} {by[1]:6} {by[2]:5} {by[3]:5} {s['votes_not_read_whole']:6}")

# The damage set by size and spoilt codewords: within the margin even as errors (4, 4 and 5),
# up to three past it, and more.
margin = {"8x32": 4, "14x14": 4, "16x16": 5}
expected = {}
for line in open(sys.argv[2]):
    item = json.loads(line)
    expected[item["id"]] = item["expected"]
def band(item_id):
    m = re.match(r"(?:clean|scene)_(\d+x\d+)_.*_cw(\d+)_\d+$", item_id)
    size, spoilt, limit = m.group(1), int(m.group(2)), margin[m.group(1)]
    if spoilt <= limit:
        return size, f"1-{limit}"
    return size, f"{limit + 1}-{limit + 3}" if spoilt <= limit + 3 else f"{limit + 4}+"
bands = collections.defaultdict(collections.Counter)  # (clock, size, band) -> items, read, wrong
for run in sorted(pathlib.Path(sys.argv[1]).glob("damage~*.jsonl")):
    clock = run.stem.rsplit(".", 1)[1]
    for line in run.read_text().splitlines():
        item = json.loads(line) if line.startswith("{") else {}
        if item.get("summary") or item.get("id") not in expected:
            continue
        cell = bands[(clock, *band(item["id"]))]
        cell["items"] += 1
        text = item.get("text") or ""
        cell["read" if text == expected[item["id"]] else "wrong" if text else "none"] += 1
if bands:
    print(f"\n{'damage':16} {'clock':7} {'items':>6} {'read':>6} {'wrong':>6}")
for (clock, size, spoilt), cell in sorted(bands.items()):
    print(f"{size + ' ' + spoilt:16} {clock:7} {cell['items']:6} {cell['read']:6} {cell['wrong']:6}")
EOF
