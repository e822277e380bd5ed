#!/usr/bin/env python3
"""Planted SNVs freebayes calls and Somscan's PASS set misses, with why.

  python3 bench/somscan_misses.py DATA TRUTH FREEBAYES_SNVS SOMSCAN_PASS_SNVS SOMSCAN_VCF BIN[,BIN...]

DATA is a bench_sim_somatic directory; TRUTH, FREEBAYES_SNVS and
SOMSCAN_PASS_SNVS hold "CHROM POS REF ALT" lines as bench/somatic_bench.sh's
Somscan section writes them ($work/truth, $work/fb_snps, $work/sc_snps);
SOMSCAN_VCF is Somscan's whole VCF (every FILTER). Per missed SNV of the bins:
- Somscan's record at the site with its FILTER, TLOD and NLOD, or "no record";
- the tumor reads over the site (MAPQ >= 20, no secondary, duplicate or
  QC-failed read) split by what an SNV-only region does to them: the region's
  reads are cut to the padded region, the event +-20 bases (41 bases), and
  a cut shorter than 30 bases takes no part ("short"); a cut with a second
  mismatch against the reference has its best likelihood below the
  well-modelled floor of a 41-base cut, -4 ("mismatch"); the rest are kept;
- the TLOD of the tumor statistics over all reads and over the kept ones,
  each read's allele likelihoods taken from its base quality at the site.
A region with several events has a wider padded region, so the kept counts
are a lower bound there. Then totals over the sites.
"""
import collections
import gzip
import math
import re
import subprocess
import sys


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith('>'):
                name = line[1:].split()[0]
                seqs[name] = []
            elif name:
                seqs[name].append(line)
    return {k: ''.join(v) for k, v in seqs.items()}


def rows(path):
    with open(path) as f:
        return [tuple(line.rstrip('\n').split('\t')) for line in f if line.strip()]


def somscan_records(path):
    recs = {}
    with gzip.open(path, 'rt') as f:
        for line in f:
            if line.startswith('#'):
                continue
            c = line.split('\t')
            info = dict(kv.split('=', 1) for kv in c[7].split(';') if '=' in kv)
            for alt in c[4].split(','):
                recs.setdefault((c[0], c[1]), []).append(
                    '%s>%s %s TLOD=%s NLOD=%s' % (c[3], alt, c[6], info.get('TLOD', '.'), info.get('NLOD', '.')))
    return recs


def aligned_bases(start, cigar, seq, qual):
    r, q = start, 0
    for n, op in re.findall(r'(\d+)([MIDNSHP=X])', cigar):
        n = int(n)
        if op in 'M=X':
            for k in range(n):
                yield r + k, seq[q + k], ord(qual[q + k]) - 33
            r += n
            q += n
        elif op in 'IS':
            q += n
        elif op in 'DN':
            r += n


def tlod(alt_quals, ref_quals):
    """TLOD of the tumor statistics: f the alt fraction, each read's REF and
    ALT log10 likelihoods from its base quality."""
    n = len(alt_quals) + len(ref_quals)
    if not alt_quals:
        return 0.0
    f = len(alt_quals) / n
    total = 0.0
    for quals, is_alt in ((alt_quals, True), (ref_quals, False)):
        for q in quals:
            e = 10 ** (-q / 10)
            match, mismatch = math.log10(1 - e), math.log10(e / 3)
            lref, lalt = (mismatch, match) if is_alt else (match, mismatch)
            total += math.log10((1 - f) * 10 ** lref + f * 10 ** lalt) - lref
    return total


def main():
    data, truth, freebayes, passed, vcf, bins = sys.argv[1:7]
    bins = set(bins.split(','))
    ref = read_fasta(data + '/ref.fa')
    called = set(rows(freebayes))
    ours = set(rows(passed))
    recs = somscan_records(vcf)
    totals = collections.Counter()
    outcomes = collections.Counter()
    for site in rows(truth):
        chrom, pos1, _, alt = site
        if chrom not in bins or site not in called or site in ours:
            continue
        pos = int(pos1) - 1
        w0, w1 = pos - 20, pos + 21
        counts = collections.Counter()
        every = {'alt': [], 'ref': []}
        kept = {'alt': [], 'ref': []}
        out = subprocess.run(['samtools', 'view', '-q', '20', '-F', '0xF04', data + '/tumor.bam',
                              '%s:%d-%d' % (chrom, pos + 1, pos + 1)], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            c = line.split('\t')
            bases = {p: (b, q) for p, b, q in aligned_bases(int(c[3]) - 1, c[5], c[9], c[10])}
            if pos not in bases:
                continue
            b, q = bases[pos]
            kind = 'alt' if b == alt else 'ref' if b == ref[chrom][pos] else 'other'
            if kind != 'other':
                every[kind].append(q)
            window = [p for p in bases if w0 <= p < w1]
            if len(window) < 30:
                fate = 'short'
            elif any(bases[p][0] != ref[chrom][p] for p in window if p != pos):
                fate = 'mismatch'
            else:
                fate = 'kept'
                if kind != 'other':
                    kept[kind].append(q)
            counts[kind + ' ' + fate] += 1
        totals.update(counts)
        rec = recs.get((chrom, pos1))
        outcome = ' | '.join(rec) if rec else 'no record'
        outcomes[rec[0].split()[1] if rec else 'no record'] += 1
        print('%s\t%s\t%s>%s\t%s\ttumor alt %d ref %d, TLOD %.2f; kept alt %d ref %d, TLOD %.2f; '
              'short alt %d ref %d; mismatch alt %d ref %d' %
              (chrom, pos1, site[2], alt, outcome, len(every['alt']), len(every['ref']),
               tlod(every['alt'], every['ref']), counts['alt kept'], counts['ref kept'],
               tlod(kept['alt'], kept['ref']), counts['alt short'], counts['ref short'], counts['alt mismatch'],
               counts['ref mismatch']))
    print('# outcomes: ' + ', '.join('%s %d' % kv for kv in sorted(outcomes.items())))
    alt = sum(v for k, v in totals.items() if k.startswith('alt '))
    print('# alt reads: %d, kept %d, short %d, mismatch %d' %
          (alt, totals['alt kept'], totals['alt short'], totals['alt mismatch']))
    ref_n = sum(v for k, v in totals.items() if k.startswith('ref '))
    print('# ref reads: %d, kept %d, short %d, mismatch %d' %
          (ref_n, totals['ref kept'], totals['ref short'], totals['ref mismatch']))


if __name__ == '__main__':
    main()
