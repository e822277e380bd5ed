#!/usr/bin/env python3
"""Somatic structural variants planted into a random reference, and the
scoring of calls against them.

  sv_somatic_plant.py plant OUT SEED [SIZE]
      OUT/ref.fa      the reference: three random contigs, SIZE bases in all
      OUT/tumor.fa    the tumor genome: the reference with deletions, tandem
                      duplications, inversions and novel insertions of 200 bp
                      to 100 kb, and one reciprocal translocation between the
                      first two contigs (arm swap)
      OUT/truth.tsv   one line per event: id, kind, then its breakends as
                      contig:pos (0-based, reference coordinates): two for a
                      deletion, duplication, inversion or translocation, one
                      for an insertion

  sv_somatic_plant.py score TRUTH CALLS.txt
      CALLS.txt: one PASS call per line, "chrom pos ends..." where each end
      is contig:pos (1-based) of the call's other end (END of a symbolic
      record, the mate of a breakend; none for an insertion). Prints
      "found N of M" with the events found, "precise K of C" with the calls
      whose every end lies within 20 bases of a planted breakend, then one
      line per event, "id kind hit" or "id kind miss".

An event is found when one call has an end within 20 bases of each of its
breakends (for a translocation both ends, on their contigs).
"""
import math
import random
import sys

COMP = str.maketrans('ACGT', 'TGCA')
SLACK = 20


def rc(s):
    return s.translate(COMP)[::-1]


def plant(out, seed, size):
    rng = random.Random(seed)
    names = ['chr1', 'chr2', 'chr3']
    lengths = [size * 2 // 5, size * 7 // 20, size - size * 2 // 5 - size * 7 // 20]
    ref = {n: ''.join(rng.choices('ACGT', k=l)) for n, l in zip(names, lengths)}

    def draw_len():
        return int(math.exp(rng.uniform(math.log(200), math.log(100_000))))

    # The translocation cuts chr1 and chr2 in their middles; every other
    # event lies in its own slot, 150 kb apart, clear of the cuts.
    cut = {'chr1': lengths[0] // 2, 'chr2': lengths[1] // 2}
    events = []
    kinds = ['del', 'dup', 'inv', 'ins']
    k = 0
    for n, l in zip(names, lengths):
        for start in range(100_000, l - 250_000, 250_000):
            if n in cut and start - 150_000 < cut[n] < start + 250_000:
                continue
            kind = kinds[k % len(kinds)]
            k += 1
            p = start + rng.randrange(0, 50_000)
            ev = {'id': '%s%d' % (kind, len(events)), 'kind': kind, 'c': n, 'p': p}
            if kind == 'ins':
                ev['seq'] = ''.join(rng.choices('ACGT', k=draw_len()))
                ev['ends'] = [(n, p)]
            else:
                ev['len'] = draw_len()
                ev['ends'] = [(n, p), (n, p + ev['len'])]
            events.append(ev)
    tra = {'id': 'tra%d' % len(events), 'kind': 'tra', 'ends': [('chr1', cut['chr1']), ('chr2', cut['chr2'])]}

    def mutate(contig, lo, hi):
        """The tumor bases of ref[contig][lo:hi] with the events inside."""
        pieces, at = [], lo
        for ev in sorted((e for e in events if e['c'] == contig and lo <= e['p'] < hi), key=lambda e: e['p']):
            p = ev['p']
            pieces.append(ref[contig][at:p])
            if ev['kind'] == 'ins':
                pieces.append(ev['seq'])
                at = p
            elif ev['kind'] == 'del':
                at = p + ev['len']
            elif ev['kind'] == 'dup':
                pieces.append(ref[contig][p:p + ev['len']] * 2)
                at = p + ev['len']
            else:
                pieces.append(rc(ref[contig][p:p + ev['len']]))
                at = p + ev['len']
        pieces.append(ref[contig][at:hi])
        return ''.join(pieces)

    c1, c2 = cut['chr1'], cut['chr2']
    tumor = [('chr1_chr2', mutate('chr1', 0, c1) + mutate('chr2', c2, lengths[1])),
             ('chr2_chr1', mutate('chr2', 0, c2) + mutate('chr1', c1, lengths[0])),
             ('chr3', mutate('chr3', 0, lengths[2]))]
    events.append(tra)
    for path, contigs in ((out + '/ref.fa', [(n, ref[n]) for n in names]), (out + '/tumor.fa', tumor)):
        with open(path, 'w') as f:
            for name, seq in contigs:
                f.write('>%s\n' % name)
                for i in range(0, len(seq), 60):
                    f.write(seq[i:i + 60] + '\n')
    with open(out + '/truth.tsv', 'w') as t:
        for ev in events:
            t.write('%s\t%s\t%s\n' % (ev['id'], ev['kind'], '\t'.join('%s:%d' % e for e in ev['ends'])))


def parse_end(text):
    c, p = text.rsplit(':', 1)
    return c, int(p)


def score(truth_path, calls_path):
    events = []
    for line in open(truth_path):
        f = line.split()
        events.append((f[0], f[1], [parse_end(e) for e in f[2:]]))
    calls = []
    for line in open(calls_path):
        f = line.split()
        if f:
            calls.append([(f[0], int(f[1]) - 1)] + [(c, p - 1) for c, p in map(parse_end, f[2:])])
    near = lambda a, b: a[0] == b[0] and abs(a[1] - b[1]) <= SLACK
    found, lines = 0, []
    for eid, kind, ends in events:
        hit = any(all(any(near(e, x) for x in call) for e in ends) for call in calls)
        found += hit
        lines.append('%s %s %s' % (eid, kind, 'hit' if hit else 'miss'))
    planted = [e for _, _, ends in events for e in ends]
    precise = sum(all(any(near(x, e) for e in planted) for x in call) for call in calls)
    print('found %d of %d' % (found, len(events)))
    print('precise %d of %d' % (precise, len(calls)))
    print('\n'.join(lines))


if __name__ == '__main__':
    if sys.argv[1] == 'plant':
        plant(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 20_000_000)
    else:
        score(sys.argv[2], sys.argv[3])
