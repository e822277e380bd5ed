#!/usr/bin/python3
"""Somapile's decision at every planted somatic SNV, recomputed from the reads.

For each truth SNV of the chosen contigs the reads over the site are taken
with `samtools view` (flags 0x704 excluded, as the caller's read flag mask
does) and, independently of olvex, the quantities the caller's rules use are
recomputed in plain python:

  stage 1   tumor base counts (mapping quality above 0, base quality >= 5,
            overlapping mates counted once, disagreeing tumor mates dropped),
            the alternate fraction f and the candidate screen f >= 0.005;
  stage 2   the initial LOD, sum of log10 P(b | f) - log10 P(b | 0) over those
            bases, selected when >= min_init_tumor_lod (4.0);
  stage 3   the mate-overlap-filtered pileups, the final and t2 (usable
            reads) pileups, tumor_f, t_lod_fstar, the contaminant LOD at
            floor(depth x 0.02) kept alternate reads, the normal counts and
            LOD, strand LODs and powers, read-position medians, alternate
            mapping quality, nearby gap counts, and from them the failure
            reasons.

Each site is printed with the recomputed group (not_candidate, init_lod,
the failure names, or PASS) next to Somapile's (from its call statistics
table and PASS VCF) and the peer's, and a summary counts the groups and the
disagreements. A disagreement is a fault in one of the two.

    somatic_trace.py DATA CALL_STATS PASS_SNVS PEER_SNVS [CONTIG...]

DATA is a bench_sim_somatic directory (ref.fa, somatic.vcf, tumor.bam,
normal.bam); PASS_SNVS and PEER_SNVS hold CHROM POS REF ALT lines.
"""
import math
import os
import re
import subprocess
import sys

# The per-base likelihood is the unit tests' oracle's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'algo', 'onco'))
from somapile_lod_oracle import base_like  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
from fasta import read_fasta  # noqa: E402

ERR = float.fromhex('0x1.0624dd2f1a9fcp-10')  # the float 0.001 widened
CONTAMINATION = float.fromhex('0x1.47ae14p-6')  # the float 0.02 widened
MIN_BASE_QUAL, TUMOR_COUNT_QUAL = 5, 13
MIN_FRAC, MIN_INIT_LOD, MIN_TUMOR_LOD = float.fromhex('0x1.47ae14p-8'), 4.0, float.fromhex('0x1.933334p+2')
MIN_NORMAL_LOD, MIN_DBSNP_NORMAL_LOD = float.fromhex('0x1.19999ap+1'), 5.5
MAX_NORMAL_ALT_CNT, MAX_NORMAL_ALT_FRAC, MAX_NORMAL_ALT_QSUM = 2, 0.03, 20
MIN_PIR_MEDIAN, MIN_PIR_MAD, MAX_ALT_MAPQ, MAX_INDEL = 10.0, 3.0, 20, 3
MIN_SB_LOD, MIN_SB_POWER = 2.0, float.fromhex('0x1.ccccccp-1')
MAX_CLIP_FRAC, MAX_MISMATCH_QSUM, MAX_MAPQ0_FRAC = float.fromhex('0x1.333334p-2'), 100, 0.5
BASES = 'ACGT'
REASONS = ['fstar_tumor_lod', 'nearby_gap_events', 'possible_contamination', 'germline_risk', 'normal_lod',
           'alt_allele_in_normal', 'clustered_read_position', 'strand_artifact', 'poor_mapping_region_mapq0',
           'poor_mapping_region_alternate_allele_mapq', 'seen_in_panel_of_normals', 'triallelic_site']


def e_of(q):
    return 10 ** (-q / 10)


def lod_term(r, a, b, q, f):
    return base_like(r, a, b, q, f) - base_like(r, a, b, q, 0.0)


def genotype_add(gl, r, a, b, q, f):
    """Adds one base to the likelihoods of genotypes rr, ra, aa under the
    heterozygote fraction f of the alternate allele (0.5 for the normal)."""
    e = e_of(q)

    def lt(t):
        if q == 0:
            return 1.0
        return 1 - e if b == t else e / 3

    gl['rr'] += math.log10(lt(r))
    gl['ra'] += math.log10((1 - f) * lt(r) + f * lt(a))
    gl['aa'] += math.log10(lt(a))


def log10_binom(n, k, p):
    if p <= 0:
        return 0.0 if k == 0 else -math.inf
    if p >= 1:
        return 0.0 if k == n else -math.inf
    return (math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)) / math.log(10) + \
        k * math.log10(p) + (n - k) * math.log10(1 - p)


def strand_power(n, f):
    """Power to detect an alternate fraction f in n reads against fraction 0
    at LOD 2.0, error weight 1."""
    if n == 0:
        return 0.0
    prev = 0.0
    for i in range(n + 1):
        g = i / n
        pr = lambda x: ERR * x + (1 - ERR) * (1 - x)
        pa = lambda x: (1 - ERR) * x + ERR * (1 - x)
        lod = (n - i) * math.log10(pr(g)) + i * math.log10(pa(g)) - (n - i) * math.log10(pr(0)) - i * math.log10(pa(0))
        if lod >= MIN_SB_LOD:
            w = 1 - (MIN_SB_LOD - prev) / (lod - prev)
            p = (1 - ERR) * f + (1 - f) * ERR
            tail = sum(10 ** log10_binom(n, j, p) for j in range(i, n + 1))
            return tail + (w * 10 ** log10_binom(n, i - 1, p) if i > 0 else 0)
        prev = lod
    return 0.0


def median_mad(vals):
    if not vals:
        return -1.0, -1.0
    v = sorted(vals)
    n = len(v)
    med = float(v[n // 2]) if n % 2 else (v[n // 2 - 1] + v[n // 2]) * 0.5
    d = sorted(abs(med - x) for x in v)
    mad = d[n // 2] if n % 2 else (d[n // 2 - 1] + d[n // 2]) / 2
    return med, mad


CIGAR = re.compile(r'(\d+)([MIDNSHP=X])')


class Read:
    def __init__(self, fields, ref):
        self.name, self.flag, self.pos = fields[0], int(fields[1]), int(fields[3]) - 1
        self.mapq, self.cigar = int(fields[4]), [(int(n), op) for n, op in CIGAR.findall(fields[5])]
        self.mpos, self.isize = int(fields[7]) - 1, int(fields[8])
        self.seq, self.qual = fields[9], [ord(c) - 33 for c in fields[10]]
        self.xt_m = any(f == 'XT:A:M' for f in fields[11:])
        self.reverse = bool(self.flag & 16)
        self.end = self.pos + sum(n for n, op in self.cigar if op in 'MDN=X')
        self.usable = self._usable(ref)
        self.marks = self._near_indels()

    def _usable(self, ref):
        if self.xt_m or self.seq == '*':
            return False
        total = sum(n for n, _ in self.cigar)
        clip = sum(n for n, op in self.cigar if op == 'S')
        if total and clip / total >= MAX_CLIP_FRAC:
            return False
        qsum, rp, qp = 0, self.pos, 0
        for n, op in self.cigar:
            if op in 'M=X':
                for k in range(n):
                    rb = ref[rp + k] if rp + k < len(ref) else 'N'
                    if self.seq[qp + k] != rb:
                        qsum += self.qual[qp + k]
            if op in 'MDN=X':
                rp += n
            if op in 'MIS=X':
                qp += n
        return qsum <= MAX_MISMATCH_QSUM

    def _near_indels(self):
        marks = [0] * len(self.seq)
        if not any(op in 'ID' for _, op in self.cigar):
            return marks
        o = 0
        for n, op in self.cigar:
            if op in 'ID':
                m = 1 if op == 'I' else 2
                for k in range(max(0, o - 5), min(len(self.seq) - 1, o + 5) + 1):
                    if not marks[k]:
                        marks[k] = m
            if op in 'MIS=X':
                o += n
        return marks

    def clipped(self):
        start, end = self.pos, self.end
        if self.isize != 0 and self.isize <= 100 and (self.flag & 1) and not (self.flag & 12) and \
                self.reverse != bool(self.flag & 32):
            if self.reverse and self.end > self.mpos + 1:
                start = max(start, self.mpos)
            elif not self.reverse and self.pos <= self.mpos + self.isize:
                end = min(end, self.pos + abs(self.isize))
        return start, end

    def at(self, p):
        """(kind, base, qual, read offset) at reference position p inside the
        clipped alignment: kind 'b' a base, 'd' a deletion, None outside."""
        start, end = self.clipped()
        if not start <= p < end:
            return None
        rp, qp = self.pos, 0
        for n, op in self.cigar:
            if op in 'M=X' and rp <= p < rp + n:
                k = qp + p - rp
                return 'b', self.seq[k], self.qual[k], k
            if op == 'D' and rp <= p < rp + n:
                return 'd', None, 60, qp
            if op in 'MDN=X':
                rp += n
            if op in 'MIS=X':
                qp += n
        return None


def reads_at(bam, contig, p, ref):
    out = subprocess.run(['samtools', 'view', '-F', '0x704', bam, '%s:%d-%d' % (contig, p + 1, p + 1)],
                         check=True, capture_output=True, text=True).stdout
    return [Read(line.split('\t'), ref) for line in out.splitlines()]


def stage1(reads, p, r, tumor):
    """Per-base counts of stage 1: one base per read name at most, tumor
    mates that disagree give none; normal mates keep the mismatch."""
    by_name = {}
    for rd in reads:
        by_name.setdefault(rd.name, []).append(rd)
    counts = dict.fromkeys(BASES, 0)
    bases = []
    for group in by_name.values():
        shown = []
        for rd in group:
            x = rd.at(p)
            if x:
                shown.append((rd, x))
        pick = None
        if len(shown) == 1:
            rd, x = shown[0]
            if x[0] == 'b' and x[1] in BASES:
                pick = (rd, x)
        elif len(shown) == 2:
            (r1, x1), (r2, x2) = sorted(shown, key=lambda s: s[0].pos)
            b1 = x1[0] == 'b' and x1[1] in BASES
            b2 = x2[0] == 'b' and x2[1] in BASES
            if b1 and b2:
                if x1[1] == x2[1]:
                    pick = (r1, x1) if x1[2] >= x2[2] else (r2, x2)
                elif not tumor:
                    pick = (r1, x1) if x2[1] == r else (r2, x2)
            elif b2 and x1[0] == 'd':
                if not tumor and x2[1] != r:
                    pick = (r2, x2)
            elif b1 and x2[0] != 'd':
                pick = (r1, x1)
            elif b2:
                pick = (r2, x2)
        if pick and pick[0].mapq > 0 and pick[1][2] >= MIN_BASE_QUAL:
            counts[pick[1][1]] += 1
            bases.append((pick[1][1], pick[1][2]))
    return counts, bases


def pileup(reads, p, r, retain):
    """Elements (read, kind, base, qual, offset, kept) after the mate overlap
    filter."""
    elems = []
    for rd in reads:
        x = rd.at(p)
        if not x or (x[0] == 'b' and x[1] not in BASES):
            continue
        elems.append({'rd': rd, 'kind': x[0], 'base': x[1] or '-', 'q': x[2], 'off': x[3], 'kept': True})
    seen = {}
    for i, el in enumerate(elems):
        j = seen.get(el['rd'].name)
        if j is None:
            seen[el['rd'].name] = i
            continue
        other = elems[j]
        if el['base'] == other['base']:
            if el['q'] > other['q']:
                other['kept'] = False
                seen[el['rd'].name] = i
            else:
                el['kept'] = False
        elif not retain:
            el['kept'] = other['kept'] = False
            del seen[el['rd'].name]
        elif el['base'] == r:
            el['kept'] = False
        else:
            other['kept'] = False
            seen[el['rd'].name] = i
    return elems


def call(tumor_reads, normal_reads, p, r, dbsnp):
    """The stage-3 call at one selected locus: the chosen allele's numbers and
    failure names (a list), or the state that stopped every allele."""
    tp = pileup(tumor_reads, p, r, False)
    npile = pileup(normal_reads, p, r, True)
    kept = [el for el in tp if el['kept']]
    t_ins = sum(1 for el in kept if el['kind'] == 'b' and el['rd'].marks[el['off']] == 1)
    t_del = sum(1 for el in kept if el['kind'] == 'd' or el['rd'].marks[el['off']] == 2)
    qf = lambda el: el['kept'] and el['kind'] == 'b' and el['q'] >= MIN_BASE_QUAL
    final = sorted([el for el in tp if qf(el) and el['rd'].mapq > 0],
                   key=lambda el: (-el['q'], el['base'], -el['rd'].mapq))
    nqf = [el for el in npile if qf(el)]
    total_reads = sum(1 for el in tp if qf(el)) + len(nqf)
    mapq0 = sum(1 for el in tp if qf(el) and el['rd'].mapq == 0) + sum(1 for el in nqf if el['rd'].mapq == 0)
    best = None
    for a in BASES:
        if a == r:
            continue
        ref_n = sum(1 for el in final if el['base'] == r)
        alt_n = sum(1 for el in final if el['base'] == a)
        if not ref_n and not alt_n:
            continue
        f0 = alt_n / (ref_n + alt_n)
        if f0 < MIN_FRAC:
            continue
        init = sum(lod_term(r, a, el['base'], el['q'], f0) for el in final)
        if init < MIN_INIT_LOD:
            continue
        if not any(el['base'] == a and el['q'] > TUMOR_COUNT_QUAL for el in final):
            continue
        keep = math.floor(len(final) * CONTAMINATION)
        fc = CONTAMINATION if CONTAMINATION <= f0 else f0
        gl, used = {'rr': 0.0, 'ra': 0.0, 'aa': 0.0}, 0
        for el in final:
            b = el['base']
            if b == a:
                used += 1
                if used > keep:
                    b = r
            genotype_add(gl, r, a, b, el['q'], fc)
        cont_lod = gl['ra'] - gl['rr']
        n_alt = sum(1 for el in nqf if el['base'] == a)
        n_ref = sum(1 for el in nqf if el['base'] == r)
        n_alt_sum = sum(el['q'] for el in nqf if el['base'] == a)
        normal_f = n_alt / (n_alt + n_ref) if n_alt else 0.0
        gl = {'rr': 0.0, 'ra': 0.0, 'aa': 0.0}
        for el in nqf:
            genotype_add(gl, r, a, el['base'], el['q'], 0.5)
        n_lod = gl['rr'] - math.log10(10 ** gl['ra'] + 10 ** gl['aa'])
        t2 = [el for el in final if el['rd'].usable]
        fwd = [el for el in tp if el['kind'] == 'b' and el['q'] >= MIN_BASE_QUAL and el['rd'].mapq > 0 and
               el['rd'].usable and not el['rd'].reverse]
        rev = [el for el in tp if el['kind'] == 'b' and el['q'] >= MIN_BASE_QUAL and el['rd'].mapq > 0 and
               el['rd'].usable and el['rd'].reverse]
        gl = {'rr': 0.0, 'ra': 0.0, 'aa': 0.0}
        for el in t2:
            genotype_add(gl, r, a, el['base'], el['q'], 0.5)
        init_t_lod = math.log10(10 ** gl['ra'] + 10 ** gl['aa']) - gl['rr']
        if not t2:
            continue
        t_alt = sum(1 for el in t2 if el['base'] == a)
        t_ref = sum(1 for el in t2 if el['base'] == r)
        tf = t_alt / (t_alt + t_ref) if t_alt else 0.0

        def frac(els):
            x = sum(1 for el in els if el['base'] == a)
            y = sum(1 for el in els if el['base'] == r)
            return x / (x + y) if x >= 1 else 0.0

        lod = lambda els, f: sum(lod_term(r, a, el['base'], el['q'], f) for el in els)
        fstar, lod_f, lod_r = lod(t2, tf), lod(fwd, frac(fwd)), lod(rev, frac(rev))
        pow_pos, pow_neg = strand_power(len(rev), tf), strand_power(len(fwd), tf)
        alts = [el for el in t2 if el['base'] == a]
        alt_mapq = max((el['rd'].mapq for el in alts), default=0)
        fo = [p - el['rd'].pos for el in alts]
        ro = [el['rd'].end - 1 - p for el in alts]
        fm, fd = median_mad(fo)
        rm, rd = median_mad(ro)
        reasons = []
        if fstar < MIN_TUMOR_LOD:
            reasons.append(0)
        if t_del >= MAX_INDEL or t_ins >= MAX_INDEL:
            reasons.append(1)
        if fstar <= MIN_TUMOR_LOD + max(cont_lod, 0.0):
            reasons.append(2)
        if dbsnp and n_lod < MIN_DBSNP_NORMAL_LOD:
            reasons.append(3)
        if n_lod < MIN_NORMAL_LOD:
            reasons.append(4)
        if (n_alt >= MAX_NORMAL_ALT_CNT or normal_f >= MAX_NORMAL_ALT_FRAC) and n_alt_sum > MAX_NORMAL_ALT_QSUM:
            reasons.append(5)
        if (fo and fm <= MIN_PIR_MEDIAN and fd <= MIN_PIR_MAD) or (ro and rm <= MIN_PIR_MEDIAN and rd <= MIN_PIR_MAD):
            reasons.append(6)
        if (pow_neg >= MIN_SB_POWER and lod_f < MIN_SB_LOD) or (pow_pos >= MIN_SB_POWER and lod_r < MIN_SB_LOD):
            reasons.append(7)
        if alt_mapq < MAX_ALT_MAPQ:
            reasons.append(9)
        if total_reads and mapq0 / total_reads >= MAX_MAPQ0_FRAC:
            reasons.append(8)
        res = {'alt': a, 'init_t_lod': init_t_lod, 'fstar': fstar, 'cont_lod': cont_lod, 't_alt': t_alt,
               't_ref': t_ref, 'n_alt': n_alt, 'n_ref': n_ref, 'n_alt_sum': n_alt_sum, 'n_lod': n_lod,
               'lod_f': lod_f, 'lod_r': lod_r, 'pow_pos': pow_pos, 'pow_neg': pow_neg,
               'reasons': [REASONS[k] for k in sorted(reasons)], 'depth': len(final)}
        if best is None or init_t_lod >= best['init_t_lod']:
            best = res
    return best


def read_table(path):
    return {tuple(line.rstrip('\n').split('\t')[:4]) for line in open(path) if line.strip()}


def main():
    data, stats_path, ours_path, peer_path = sys.argv[1:5]
    contigs = set(sys.argv[5:])
    ref = read_fasta(data + '/ref.fa')
    dbsnp = {(line.split('\t')[0], int(line.split('\t')[1]) - 1) for line in open(data + '/germline.vcf')
             if not line.startswith('#')}
    stats = {}
    with open(stats_path) as fh:
        for line in fh:
            if line.startswith('#') or line.startswith('contig\t'):
                cols = line.rstrip('\n').split('\t')
                continue
            row = dict(zip(cols, line.rstrip('\n').split('\t')))
            stats[(row['contig'], int(row['position']) - 1)] = row
    ours, peer = read_table(ours_path), read_table(peer_path)
    truth = []
    for line in open(data + '/somatic.vcf'):
        if line.startswith('#'):
            continue
        f = line.split('\t')
        if len(f[3]) == 1 and len(f[4]) == 1 and (not contigs or f[0] in contigs):
            truth.append((f[0], int(f[1]) - 1, f[3], f[4], re.search(r'VAF=([0-9.]+)', f[7]).group(1)))
    summary, disagree = {}, 0
    print('contig\tpos\tref\talt\tvaf\tt_alt\tt_depth\tf1\tinit_lod\tgroup\tours\tpeer\tfstar\tcont_lod\t'
          'ours_fstar\tours_cont_lod\tn_alt\tn_alt_sum\tdetail')
    for contig, p, r, a, vaf in truth:
        seq = ref[contig]
        treads = reads_at(data + '/tumor.bam', contig, p, seq)
        nreads = reads_at(data + '/normal.bam', contig, p, seq)
        counts, bases = stage1(treads, p, r, True)
        depth = sum(counts.values())
        fr = {b: (counts[b] / (counts[b] + counts[r]) if counts[b] + counts[r] else 0.0) for b in BASES}
        cand = [b for b in BASES if b != r and fr[b] >= MIN_FRAC]
        lods = {b: sum(lod_term(r, b, x, q, fr[b]) for x, q in bases) for b in cand}
        row = stats.get((contig, p))
        key = (contig, str(p + 1), r, a)
        if key in ours:
            our_group = 'PASS'
        elif row is None:
            our_group = 'not_selected'
        else:
            our_group = (row['failure_reasons'] or 'PASS') if row['alt_allele'] == a else 'other_allele:' + row['alt_allele']
        detail, fstar, cont = '', '', ''
        if a not in cand:
            group = 'not_candidate'
        elif not any(v >= MIN_INIT_LOD for v in lods.values()):
            group = 'init_lod'
        else:
            c = call(treads, nreads, p, r, (contig, p) in dbsnp)
            if c is None:
                group = 'no_active_allele'
            elif c['alt'] != a:
                group = 'other_allele:' + c['alt']
            else:
                group = ','.join(c['reasons']) or 'PASS'
                fstar, cont = '%.3f' % c['fstar'], '%.3f' % c['cont_lod']
                detail = 'nlod=%.2f lod_f=%.2f lod_r=%.2f pow+=%.2f pow-=%.2f t_ref=%d' % (
                    c['n_lod'], c['lod_f'], c['lod_r'], c['pow_pos'], c['pow_neg'], c['t_ref'])
                if c['n_alt']:
                    detail += ' normal_alt_reads=%s' % ','.join(
                        '%s:q%d:mq%d' % (el['rd'].name, el['q'], el['rd'].mapq)
                        for el in pileup(nreads, p, r, True)
                        if el['kept'] and el['kind'] == 'b' and el['base'] == a and el['q'] >= MIN_BASE_QUAL)
        expected = 'not_selected' if group in ('not_candidate', 'init_lod') else group
        agree = expected == our_group
        disagree += not agree
        summary[(vaf, group)] = summary.get((vaf, group), 0) + 1
        print('\t'.join(str(x) for x in (
            contig, p + 1, r, a, vaf, counts[a], depth, '%.4f' % fr[a], '%.3f' % lods.get(a, float('nan')),
            group, our_group + ('' if agree else ' (DIFFERS)'), 'PASS' if key in peer else '-', fstar, cont,
            row['t_lod_fstar'] if row else '', row['contaminant_lod'] if row else '',
            c['n_alt'] if fstar else '', c['n_alt_sum'] if fstar else '', detail)))
    print('\n# recomputed group per VAF bin (sites)')
    for (vaf, group), n in sorted(summary.items()):
        print('# %s\t%s\t%d' % (vaf, group, n))
    print('# disagreements with Somapile: %d' % disagree)


if __name__ == '__main__':
    main()
