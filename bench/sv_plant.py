#!/usr/bin/env python3
"""Plants structural variants into haplotypes of a random reference.

Writes, into OUT:
  ref.fa               the reference: three random contigs
  hapA.fa, hapB.fa     the two germline haplotypes
  hapC.fa              hapB with the somatic-like events on top (simulated
                       at a lower depth than hapB, so those events sit at a
                       fraction of the reads)
  truth.tsv            one line per breakpoint: contig, 0-based position of
                       the first base after the junction on the reference,
                       kind, event id, origin (germline/somatic), the side of
                       the reference kept beside the junction (L: the bases
                       before the position, R: the bases from it on)

Kinds: del, dup, inv, ins, tra (straight: contig 1 up to p1 then contig 2
from p2 on, and the reciprocal) and itra (inverted, head to head: contig 1
up to p1 then the reverse complement of contig 2 up to p2, and the
reciprocal).

A haplotype is a list of chromosomes, each a list of pieces: a reference
interval on one strand, or new bases. Events split the piece that holds a
reference position, so any number of them can be laid over each other as
long as their positions stay apart.

  sv_plant.py OUT SEED [SIZE]
"""
import random
import sys

out, seed = sys.argv[1], int(sys.argv[2])
size = int(sys.argv[3]) if len(sys.argv) > 3 else 4_000_000
rng = random.Random(seed)
COMP = str.maketrans('ACGT', 'TGCA')


def rc(s):
    return s.translate(COMP)[::-1]


names = ['chr1', 'chr2', 'chr3']
lengths = [size * 2 // 5, size * 7 // 20, size - size * 2 // 5 - size * 7 // 20]
ref = {n: ''.join(rng.choice('ACGT') for _ in range(l)) for n, l in zip(names, lengths)}


def new_hap():
    return [[(n, 0, len(ref[n]), '+')] for n in names]


def piece_len(p):
    return len(p[1]) if p[0] == '*' else p[2] - p[1]


def split_at(hap, contig, pos):
    """Splits the piece holding reference position contig:pos so that a piece
    starts there; returns (chromosome index, piece index of that piece)."""
    for ci, chrom in enumerate(hap):
        for pi, p in enumerate(chrom):
            if p[0] != contig or not (p[1] <= pos < p[2]):
                continue
            if p[1] == pos and p[3] == '+':
                return ci, pi
            if p[3] == '+':
                chrom[pi:pi + 1] = [(contig, p[1], pos, '+'), (contig, pos, p[2], '+')]
                return ci, pi + 1
            # A reversed piece holds pos..; on the haplotype the bases after pos
            # come first, so the junction lies before the piece of [p1, pos).
            chrom[pi:pi + 1] = [(contig, pos, p[2], '-'), (contig, p[1], pos, '-')]
            return ci, pi + 1
    raise SystemExit('position %s:%d not found' % (contig, pos))


def flip(pieces):
    return [(p[0], rc(p[1]), 0, '*') if p[0] == '*' else (p[0], p[1], p[2], '-' if p[3] == '+' else '+')
            for p in reversed(pieces)]


def interval(hap, contig, a, b):
    """Chromosome index and piece range [i, j) covering contig:[a, b)."""
    split_at(hap, contig, b) if b < len(ref[contig]) else None
    ci, i = split_at(hap, contig, a)
    chrom = hap[ci]
    j = i
    while j < len(chrom) and chrom[j][0] == contig and a <= chrom[j][1] < b:
        j += 1
    return ci, i, j


def plant(hap, ev):
    kind = ev['kind']
    if kind in ('del', 'dup', 'inv'):
        ci, i, j = interval(hap, ev['c'], ev['p'], ev['p'] + ev['len'])
        chrom = hap[ci]
        mid = chrom[i:j]
        if kind == 'del':
            chrom[i:j] = []
        elif kind == 'dup':
            chrom[i:j] = mid + list(mid)
        else:
            chrom[i:j] = flip(mid)
    elif kind == 'ins':
        ci, i = split_at(hap, ev['c'], ev['p'])
        hap[ci].insert(i, ('*', ev['seq'], 0, '*'))
    else:
        ca, ia = split_at(hap, ev['c'], ev['p'])
        cb, ib = split_at(hap, ev['c2'], ev['p2'])
        if ca == cb:
            raise SystemExit('translocation inside one chromosome')
        a1, a2 = hap[ca][:ia], hap[ca][ia:]
        b1, b2 = hap[cb][:ib], hap[cb][ib:]
        if kind == 'tra':
            hap[ca], hap[cb] = a1 + b2, b1 + a2
        else:
            hap[ca], hap[cb] = a1 + flip(b1), flip(a2) + b2


def seq_of(chrom):
    parts = []
    for p in chrom:
        if p[0] == '*':
            parts.append(p[1])
        else:
            s = ref[p[0]][p[1]:p[2]]
            parts.append(s if p[3] == '+' else rc(s))
    return ''.join(parts)


def write_fa(path, contigs):
    with open(path, 'w') as f:
        for name, seq in contigs:
            f.write('>%s\n' % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + '\n')


# Positions: well apart (30 kb slots), away from contig ends, one event per slot.
slots = []
for n in names:
    slots += [(n, s) for s in range(60_000, len(ref[n]) - 60_000, 30_000)]
rng.shuffle(slots)

def chrom_of(hap, contig, pos):
    for ci, chrom in enumerate(hap):
        if any(p[0] == contig and p[1] <= pos < p[2] for p in chrom):
            return ci
    return -1


def forward_at(hap, contig, pos):
    return any(p[0] == contig and p[1] <= pos < p[2] and p[3] == '+' for chrom in hap for p in chrom)


haps = {h: new_hap() for h in 'ABC'}
events = []
hap_of = {}
# The translocations come last: they reverse whole contig arms, inside which
# no later event may lie.
plan = [('del', 'germline', 6), ('dup', 'germline', 4), ('inv', 'germline', 4), ('ins', 'germline', 4),
        ('del', 'somatic', 4), ('dup', 'somatic', 3), ('inv', 'somatic', 3), ('ins', 'somatic', 3),
        ('tra', 'germline', 3), ('itra', 'germline', 3), ('tra', 'somatic', 2), ('itra', 'somatic', 2)]
ngerm = 0
for kind, origin, count in plan:
    for _ in range(count):
        ev = {'kind': kind, 'origin': origin, 'id': '%s%d' % (kind, len(events))}
        if origin == 'somatic':
            targets = 'C'
        else:
            # Germline events alternate between the haplotypes; every fourth
            # one (translocations aside) is on both.
            both = ngerm % 4 == 3 and kind not in ('tra', 'itra')
            targets = 'ABC' if both else 'A' if ngerm % 2 == 0 else 'BC'
            ngerm += 1
        # Every position of the event lies on the forward strand in each
        # haplotype that gets it (not inside an inverted or moved piece), so
        # the sides written to the truth hold.
        for k in range(len(slots) - 1, -1, -1):
            c, s = slots[k]
            p = s + rng.randrange(0, 5_000)
            if all(forward_at(haps[h], c, p) and forward_at(haps[h], c, p + 6_000) for h in targets):
                del slots[k]
                ev['c'], ev['p'] = c, p
                break
        else:
            raise SystemExit('no place for ' + ev['id'])
        if kind in ('tra', 'itra'):
            # The two ends must lie on different chromosomes of every
            # haplotype that gets the event.
            for k in range(len(slots) - 1, -1, -1):
                c2, s2 = slots[k]
                p2 = s2 + rng.randrange(0, 5_000)
                if c2 != c and all(chrom_of(haps[h], c, ev['p']) != chrom_of(haps[h], c2, p2) and
                                   forward_at(haps[h], c2, p2) for h in targets):
                    del slots[k]
                    ev['c2'], ev['p2'] = c2, p2
                    break
            else:
                raise SystemExit('no second end for ' + ev['id'])
        elif kind == 'ins':
            ev['seq'] = ''.join(rng.choice('ACGT') for _ in range(rng.randrange(120, 400)))
        else:
            ev['len'] = rng.randrange(400, 6_000)
        events.append(ev)
        hap_of[ev['id']] = targets.replace('C', '') or 'C'
        for h in targets:
            plant(haps[h], ev)

write_fa(out + '/ref.fa', [(n, ref[n]) for n in names])
for h in 'ABC':
    write_fa('%s/hap%s.fa' % (out, h), [('%s_%d' % (h, i), seq_of(c)) for i, c in enumerate(haps[h])])

with open(out + '/truth.tsv', 'w') as t:
    t.write('#contig\tpos\tkind\tid\torigin\tside\thaps\n')
    for e in events:
        hs = hap_of.get(e['id'], 'C')
        rows = []
        k = e['kind']
        if k in ('del', 'dup', 'inv'):
            a, b = e['p'], e['p'] + e['len']
            side = {'del': 'LR', 'dup': 'RL', 'inv': 'LL'}[k]
            rows = [(e['c'], a, side[0]), (e['c'], b, side[1])]
            if k == 'inv':
                rows += [(e['c'], a, 'R'), (e['c'], b, 'R')]
        elif k == 'ins':
            rows = [(e['c'], e['p'], 'L'), (e['c'], e['p'], 'R')]
        elif k == 'tra':
            rows = [(e['c'], e['p'], 'L'), (e['c2'], e['p2'], 'R'), (e['c2'], e['p2'], 'L'), (e['c'], e['p'], 'R')]
        else:
            rows = [(e['c'], e['p'], 'L'), (e['c2'], e['p2'], 'L'), (e['c'], e['p'], 'R'), (e['c2'], e['p2'], 'R')]
        for c, p, side in rows:
            t.write('%s\t%d\t%s\t%s\t%s\t%s\t%s\n' % (c, p, k, e['id'], e['origin'], side, hs))
