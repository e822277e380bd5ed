#!/usr/bin/env python3
"""Somassem2 against planted SNVs: recall and precision at several TLOD
thresholds beside the peer's filters, and for every planted SNV a peer
filter calls but Somassem2 misses at TLOD >= 6.3, the stage that lost it.

  somassem2_misses.py DATA OLVEX TRUTH CALLS.vcf.gz NAME=PEER_CALLS...

DATA holds ref.fa, tumor.bam, normal.bam and bins.txt (contig, VAF); TRUTH
and PEER_CALLS are CHROM POS REF ALT lines (split and left-aligned); CALLS
is Somassem2's VCF. The misses are traced for every peer set. The stage comes from one more Somassem2 run at -t 1 with debug
lines for the missed loci (dbgloc level 0x40 | 0x100):

  locus pass      no active region covers the locus, whose own locus LOD
                  (or germline or panel test) made it inactive
  active region   the locus is active but no region covers it
  assembly        a region covers it but no trimmed haplotype carries the
                  allele (or the region was trimmed away)
  downsampling    reads of the site were dropped for contamination
  TLOD < 3        the allele reached the likelihoods, its tumor LOD fell
                  below the emission threshold
  NLOD            the normal LOD fell below 2.2
  TLOD < 6.3      emitted, but below the benchmark's threshold
  other           emitted in another form, or not explained by the above
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

TLOD_CUTS = [3.0, 4.0, 5.0, 6.3, 8.0, 10.0]
HIGH = 6.3


def read_calls(path):
    out = set()
    with open(path) as f:
        for line in f:
            c = line.rstrip('\n').split('\t')
            if len(c) >= 4:
                out.add((c[0], int(c[1]), c[2], c[3]))
    return out


def our_snvs(data, vcf):
    """{(chrom, pos, ref, alt): tlod} of the SNV alleles of CALLS."""
    norm = subprocess.run(['bcftools', 'norm', '--no-version', '-m', '-any', '-f', data + '/ref.fa', vcf],
                          check=True, capture_output=True)
    query = subprocess.run(['bcftools', 'query', '-f', '%CHROM\t%POS\t%REF\t%ALT\t%TLOD\n', '-'],
                           input=norm.stdout, check=True, capture_output=True)
    out = {}
    for line in query.stdout.decode().splitlines():
        c, p, r, a, t = line.split('\t')
        if len(r) == 1 and len(a) == 1:
            out[(c, int(p), r, a)] = max(float(t), out.get((c, int(p), r, a), float('-inf')))
    return out


def score(truth, calls, bins):
    hit = collections.Counter(k[0] for k in calls if k in truth)
    total = collections.Counter(k[0] for k in truth)
    tp = sum(hit.values())
    return [hit[b] / total[b] if total[b] else 0.0 for b in bins], tp / len(calls) if calls else 0.0, len(calls)


def debug_run(data, olvex, contig, positions, work):
    """One contig's run with debug lines for `positions`: the locus-pass
    lines carry no contig, so each contig gets a run of its own."""
    env = dict(os.environ)
    env['dbgloc'] = ','.join('%s:%d' % (contig, p) for p in sorted(positions)) + '#%d' % (0x40 | 0x100)
    err = os.path.join(work, 'debug_%s.txt' % contig)
    with open(err, 'w') as e:
        subprocess.run([olvex, '-t', '1', '--interval', contig, '-r', data + '/ref.fa', '-i', data + '/tumor.bam',
                        '-i', data + '/normal.bam', '--algo', 'Somassem2', '--tumor_sample', 'T', '--normal_sample',
                        'N', os.path.join(work, 'debug.vcf.gz')], env=env, stderr=e, stdout=subprocess.DEVNULL,
                       check=True)
    return err


class Locus:
    def __init__(self):
        self.active = None      # None: no locus line; True; or the reason text
        self.pass_counts = ''   # the locus pass's tumor counts
        self.alts = None        # the alternate texts at the site, when it had events
        self.tlod = self.nlod = None
        self.downsampled = 0


def parse_debug(path, contig, loci, pieces, callables):
    """Adds one contig's run: per (contig, pos) the Locus, per contig the
    pieces and callable spans."""
    site = None
    in_downsample = False
    with open(path) as f:
        for line in f:
            line = line.rstrip('\n')
            m = re.match(r'@(\S+):(\d+)-(\d+) ', line)
            if m:
                pieces[contig].append((int(m.group(2)), int(m.group(3))))
                site, in_downsample = None, False
                continue
            m = re.match(r'#(\S+):(\d+)-(\d+)$', line)
            if m:
                callables[m.group(1)].append((int(m.group(2)), int(m.group(3))))
                continue
            m = re.match(r'At locus (\d+) tumorAltCount=(\d+) tumorRefCount=(\d+) tumorQualSum=(\d+) tumorLOD=(\S+)', line)
            if m:
                loci[(contig, int(m.group(1)))].pass_counts = 'alt %s ref %s qsum %s lod %s' % m.group(2, 3, 4, 5)
                continue
            m = re.match(r'Locus (\d+) is (not active due to .*|active)$', line)
            if m:
                lc = loci[(contig, int(m.group(1)))]
                if lc.active is not True:
                    lc.active = True if m.group(2) == 'active' else m.group(2)
                continue
            m = re.match(r'Events at loc (\d+)$', line)
            if m:
                site = loci[(contig, int(m.group(1)))]
                in_downsample = False
                continue
            if site is not None and line.startswith('[') and site.alts is None:
                site.alts = [a.strip().rstrip('*') for a in line.strip('[]').split(',')]
                continue
            if line == 'read filtered by contamination downsample':
                in_downsample = True
                continue
            if in_downsample and site is not None and re.match(r'R\d+ ', line):
                site.downsampled += 1
                continue
            if line.endswith('read filtered by overlapping reads'):
                in_downsample = False
                continue
            for title, attr in (('Calculated tumor LOD :', 'tlod'), ('Calculated normal LOD :', 'nlod')):
                if site is not None and line.startswith(title):
                    setattr(site, attr, [float(v) for v in line[len(title):].split('\t') if v])


def covered(spans, pos):
    return any(a <= pos <= b for a, b in spans)


def stage(key, loci, pieces, callables):
    c, p, r, a = key
    lc = loci.get((c, p), Locus())
    if not covered(pieces[c], p):
        if lc.active is True:
            return 'active region', lc.pass_counts
        return 'locus pass', '%s; %s' % (lc.pass_counts, lc.active or 'no locus line')
    if not covered(callables[c], p) or lc.alts is None:
        return 'assembly', lc.pass_counts + '; no haplotype event at the locus'
    # The site's alleles: the reference first, then alternates in LOD order.
    ref_text, alts = lc.alts[0], lc.alts[1:]
    index = next((i for i, t in enumerate(alts) if len(t) == len(ref_text) and t[:1] == a), None)
    if index is None:
        return 'assembly', '%s; site alleles %s' % (lc.pass_counts, ','.join(lc.alts))
    tl = lc.tlod[index] if lc.tlod and index < len(lc.tlod) else None
    nl = lc.nlod[index] if lc.nlod and index < len(lc.nlod) else None
    detail = '%s; TLOD %s NLOD %s' % (lc.pass_counts, tl, nl)
    if lc.downsampled:
        return 'downsampling', detail + '; %d reads dropped' % lc.downsampled
    if tl is not None and tl < 3.0:
        return 'TLOD < 3', detail
    if nl is not None and nl < 2.2:
        return 'NLOD', detail
    return 'other', detail


def main():
    data, olvex, truth_path, vcf = sys.argv[1:5]
    peers = [arg.split('=', 1) for arg in sys.argv[5:]]
    bins = []
    vaf = {}
    with open(data + '/bins.txt') as f:
        for line in f:
            b, v = line.split()
            bins.append(b)
            vaf[b] = v
    truth = read_calls(truth_path)
    ours = our_snvs(data, vcf)

    print('# SNV recall per VAF bin and precision, Somassem2 at TLOD cuts beside the peer filters')
    print('%-16s %s %9s %7s' % ('set', ' '.join('%6s' % vaf[b] for b in bins), 'precision', 'records'))
    rows = [('TLOD>=%g' % t, {k for k, v in ours.items() if v >= t}) for t in TLOD_CUTS]
    rows += [(name, read_calls(path)) for name, path in peers]
    for name, calls in rows:
        recall, precision, n = score(truth, calls, bins)
        print('%-16s %s %9.4f %7d' % (name, ' '.join('%6.3f' % x for x in recall), precision, n))

    sets = [(name, read_calls(path)) for name, path in peers]
    misses = sorted(k for k in truth if ours.get(k, float('-inf')) < HIGH and any(k in c for _, c in sets))
    stages = {}
    for k in misses:
        if k in ours:
            stages[k] = ('TLOD < 6.3', 'TLOD %.2f' % ours[k])
    rest = [k for k in misses if k not in ours]
    loci = collections.defaultdict(Locus)
    pieces, callables = collections.defaultdict(list), collections.defaultdict(list)
    with tempfile.TemporaryDirectory() as work:
        for contig in sorted({k[0] for k in rest}):
            positions = {k[1] for k in rest if k[0] == contig}
            parse_debug(debug_run(data, olvex, contig, positions, work), contig, loci, pieces, callables)
    for k in rest:
        stages[k] = stage(k, loci, pieces, callables)

    order = ['locus pass', 'active region', 'assembly', 'downsampling', 'TLOD < 3', 'NLOD', 'TLOD < 6.3', 'other']
    for name, calls in sets:
        print('# planted SNVs %s calls and Somassem2 misses at TLOD >= %g, by stage' % (name, HIGH))
        print('%-14s %s %6s' % ('stage', ' '.join('%6s' % vaf[b] for b in bins), 'total'))
        for s in order:
            per = collections.Counter(k[0] for k in misses if k in calls and stages[k][0] == s)
            if per:
                print('%-14s %s %6d' % (s, ' '.join('%6d' % per[b] for b in bins), sum(per.values())))
    print('# contig\tpos\tref\talt\tvaf\tstage\tdetail\t' + '\t'.join('in ' + n for n, _ in sets))
    for k in misses:
        s, detail = stages[k]
        flags = '\t'.join('yes' if k in calls else 'no' for _, calls in sets)
        print('%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s' % (k[0], k[1], k[2], k[3], vaf[k[0]], s, detail, flags))

if __name__ == '__main__':
    main()
