#!/usr/bin/env bash
# CNV end to end on genomes with planted copy-number events, beside CNVkit.
#
# A random reference of 2 x 2 Mb (chr1, chr2); targets of 500 bases every
# 2 kb. Each sample's genome is written as its copies of the reference and
# dwgsim draws 2x100 pairs from every copy at DEPTH (20) each: two unedited
# copies for each of eight normals (their own seeds), and for the test sample
# one copy without chr1:500,001-900,000 (one-copy loss) and without
# chr2:600,001-800,000, a second copy without chr2:600,001-800,000 (two-copy
# loss), and a third copy of chr1:1,300,001-1,600,000 (gain). bwa mem against
# the unedited reference, samtools sort and index.
#
# olvex builds the panel from the normals (--create_pon) and calls the test
# sample against it; CNVkit runs `batch` with the normals as its reference,
# then `segment -m cbs` and `call` on the same BAMs and targets. Per event
# and tool: the segment that carries the event's call, the distance of each
# of its ends from the truth in targets, and the share of the event's targets
# that lie in a segment with the right call; then the share of the other
# targets that lie in non-neutral segments. Fails unless olvex makes each
# event one segment of the right call with both ends within two targets, and
# calls under 1 % of the other targets; and unless CNVkit finds every event.
#   bash bench/cnv_planted_events.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/cnv_planted, not in the repository)
# keeps the simulated BAMs between runs (ONLY_DATA=1 makes them and stops;
# JOBS, default 3, samples are simulated at a time);
# the calls go to DATA_DIR/run.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/cnv_planted}
depth=${DEPTH:-20}
threads=${THREADS:-6}

bench_need dwgsim bwa samtools cnvkit python3 h5dump

# The copies of a genome: writes DIR/copyK.fa for each edit list given, an
# edit list being "-" (the reference) or comma-separated actions
# "cut:CONTIG:START:END" (drop 1-based START..END) and "only:CONTIG:START:END"
# (that stretch alone); contigs are renamed cK_CONTIG so that the read names
# of the copies never meet.
write_copies() {
  local dir=$1
  shift
  python3 - "$ref" "$dir" "$@" <<'PY'
import sys
ref, out, edits = sys.argv[1], sys.argv[2], sys.argv[3:]
seqs, name = {}, None
for line in open(ref):
    if line.startswith('>'):
        name = line[1:].split()[0]
        seqs[name] = []
    else:
        seqs[name].append(line.strip())
seqs = {k: ''.join(v) for k, v in seqs.items()}
for k, edit in enumerate(edits, 1):
    copy = dict(seqs)
    actions = [] if edit == '-' else [a.split(':') for a in edit.split(',')]
    only = [a for a in actions if a[0] == 'only']
    if only:
        copy = {c: seqs[c][int(s) - 1:int(e)] for _, c, s, e in only}
    for a in actions:
        if a[0] == 'cut':
            _, c, s, e = a
            copy[c] = copy[c][:int(s) - 1] + copy[c][int(e):]
    with open('%s/copy%d.fa' % (out, k), 'w') as f:
        for c, s in copy.items():
            f.write('>c%d_%s\n' % (k, c))
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + '\n')
PY
}

# simulate NAME SEED EDITS...: the sample's BAM, NAME.bam, made in make_samples'
# staging folder (`made`) against its `ref`, its copies written in a
# scratch folder there, removed whole.
simulate() {
  local sample=$1 seed=$2 dir
  shift 2
  [ -r "$data/$sample.bam.bai" ] && return 0
  dir=$(bench_scratch "$made")
  write_copies "$dir" "$@"
  bench_dwgsim_bam "$ref" "$dir" "$sample" "$seed" "$depth" "$threads" "$made/$sample.bam" -r 0.0005 -R 0.1
  rm -rf -- "$dir"
}

# The data set, made once as a staged step of the data folder's
# (bench_data_keep, output_staged): what is missing is made in the staging
# folder (make_samples' argument); a set made whole is only read.
samples="normal1 normal2 normal3 normal4 normal5 normal6 normal7 normal8 tumor"
make_data() {
  local whole=1 n
  for n in ref.fa.bwt t.bed $(printf '%s.bam.bai ' $samples); do [ -r "$data/$n" ] || whole=0; done
  [ "$whole" = 0 ] || return 0
  bench_data_keep "$data"
  output_staged "$data" make_samples
}
make_samples() {
  local made=$1 ref=$data/ref.fa
  if [ ! -r "$data/ref.fa.bwt" ]; then
    ref=$made/ref.fa
    bench_random_ref "$ref" 4000000 53
    samtools faidx "$ref"
    bwa index "$ref" 2>/dev/null
  fi
  awk '{ for (s = 1000; s + 500 <= $2; s += 2000) printf "%s\t%d\t%d\t%s_%d\n", $1, s, s + 500, $1, s }' \
    "$ref.fai" >"$made/t.bed"
  # JOBS (3) samples at a time.
  local n
  for n in 1 2 3 4 5 6 7 8; do
    simulate "normal$n" "$n" - - &
    while [ "$(jobs -rp | wc -l)" -ge "${JOBS:-3}" ]; do wait -n; done
  done
  wait
  simulate tumor 9 "cut:chr1:500001:900000,cut:chr2:600001:800000" "cut:chr2:600001:800000" \
    "only:chr1:1300001:1600000"
}

make_data
[ -z "${ONLY_DATA:-}" ] || exit 0
[ -x "$build/olvex" ] || bench_build olvex
# The calls go to a staging folder, moved into $data/run at the exit.
bench_run_dir "$data/run" run
normals=()
for n in 1 2 3 4 5 6 7 8; do normals+=("$data/normal$n.bam"); done

inputs=()
for b in "${normals[@]}"; do inputs+=(-i "$b"); done
bench_workdir
echo "olvex panel (wall cpu peak_MB): $(bench_timed taskset -c 2-7 "$build/olvex" -t "$threads" -r "$data/ref.fa" \
  "${inputs[@]}" --algo CNV --target "$data/t.bed" --create_pon "$run/pon.h5")"
grep -E '^(Starting|SVD is done|Tangent normals|Calculating|Saving|[0-9]+ sample columns)' "$work/err" | sed 's/^/  /'
h5dump -H "$run/pon.h5" | grep -q '"log_normals_pinv"' || bench_fail "h5dump does not read the panel"
echo "olvex call (wall cpu peak_MB): $(bench_timed taskset -c 2-7 "$build/olvex" -t "$threads" -r "$data/ref.fa" \
  -i "$data/tumor.bam" --algo CNV --target "$data/t.bed" --pon "$run/pon.h5" "$run/olvex.seg")"

(
  cd "$run"
  taskset -c 2-7 cnvkit batch "$data/tumor.bam" --normal "${normals[@]}" --targets "$data/t.bed" \
    --fasta "$data/ref.fa" --method amplicon --output-reference ck_ref.cnn --output-dir ck -p "$threads" \
    >ck.log 2>&1 || {
    tail -n 20 ck.log >&2
    bench_fail "cnvkit batch failed"
  }
  taskset -c 2-7 cnvkit segment -m cbs ck/tumor.cnr -o ck/tumor.cbs.cns >>ck.log 2>&1
  taskset -c 2-7 cnvkit call ck/tumor.cbs.cns -o ck/tumor.call.cns >>ck.log 2>&1
)

python3 - "$data/t.bed" "$run/olvex.seg" "$run/ck/tumor.call.cns" <<'PY'
import sys
bed, ours, peer = sys.argv[1:4]
targets = [(l.split()[0], int(l.split()[1]), int(l.split()[2])) for l in open(bed)]
# Truth: contig, 0-based start, end, call.
events = [('chr1', 500000, 900000, '-', 'one-copy loss'),
          ('chr1', 1300000, 1600000, '+', 'gain'),
          ('chr2', 600000, 800000, '-', 'two-copy loss')]


def segments_ours(path):
    out = []
    for line in open(path):
        f = line.rstrip('\n').split('\t')
        if f[0] == 'Sample':
            continue
        out.append((f[1], int(f[2]) - 1, int(f[3]), f[6]))
    return out


def segments_peer(path):
    out = []
    head = None
    for line in open(path):
        f = line.rstrip('\n').split('\t')
        if head is None:
            head = {k: i for i, k in enumerate(f)}
            continue
        cn = int(f[head['cn']])
        out.append((f[head['chromosome']], int(f[head['start']]), int(f[head['end']]),
                    '+' if cn > 2 else '-' if cn < 2 else '0'))
    return out


def index_of(contig, pos):
    """The number of targets of contig that end at or before pos."""
    return sum(1 for c, s, e in targets if c == contig and e <= pos)


def call_at(segs, contig, s, e):
    for c, a, b, call in segs:
        if c == contig and a <= s and e <= b:
            return call
    return None


def report(label, segs):
    ok = True
    print('%s:' % label)
    inside = set()
    for contig, s, e, call, name in events:
        hits = [g for g in segs if g[0] == contig and g[3] == call and g[1] < e and g[2] > s]
        tgts = [(c, a, b) for c, a, b in targets if c == contig and a >= s and b <= e]
        inside.update(tgts)
        right = sum(1 for c, a, b in tgts if call_at(segs, c, a, b) == call)
        if not hits:
            print('  %-14s not found; %d of %d targets called right' % (name, right, len(tgts)))
            ok = False
            continue
        big = max(hits, key=lambda g: g[2] - g[1])
        d0 = index_of(contig, big[1]) - index_of(contig, s)
        d1 = index_of(contig, big[2]) - index_of(contig, e)
        print('  %-14s %d segment(s) of call %s; largest %s:%d-%d, ends %+d / %+d targets from the truth; '
              '%.1f %% of its %d targets called right' % (name, len(hits), call, contig, big[1] + 1, big[2], d0, d1,
                                                          100.0 * right / len(tgts), len(tgts)))
        ok = ok and len(hits) == 1 and abs(d0) <= 2 and abs(d1) <= 2
    others = [t for t in targets if t not in inside]
    wrong = sum(1 for c, a, b in others if call_at(segs, c, a, b) not in ('0', None))
    share = 100.0 * wrong / len(others)
    print('  other targets in non-neutral segments: %d of %d (%.2f %%)' % (wrong, len(others), share))
    return ok, share


ours_ok, ours_share = report('olvex', segments_ours(ours))
peer_ok, _ = report('cnvkit', segments_peer(peer))
found = all(any(g[0] == c and g[3] == call and g[1] < e and g[2] > s for g in segments_peer(peer))
            for c, s, e, call, _ in events)
if not (ours_ok and ours_share < 1.0):
    sys.exit('olvex: an event is not one segment of the right call within two targets, or 1 % or more of the '
             'other targets are called')
if not found:
    sys.exit('cnvkit: an event is not found')
PY
