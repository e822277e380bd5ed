#!/usr/bin/env python3
"""Somassem2 against planted SNVs: recall and precision at several TLOD
thresholds beside the peer's filters, and for every planted SNV a peer
filter calls but Somassem2 misses at TLOD >= 6.3, the stage that lost it.

  somassem2_misses.py DATA OLVEX TRUTH CALLS.vcf.gz PEER_AD NAME=PEER_CALLS...

DATA holds ref.fa, tumor.bam, normal.bam and bins.txt (contig, VAF); TRUTH
and PEER_CALLS are CHROM POS REF ALT lines (split and left-aligned); CALLS
is Somassem2's VCF; PEER_AD the peer's CHROM POS REF ALT and per sample AD
lines. The misses are traced for every peer set. The stage comes from one
more Somassem2 run per contig at -t 1 with debug lines for the missed loci
(dbgloc level 0x40 | 0x100 | 0x10):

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
    env['dbgloc'] = ','.join('%s:%d' % (contig, p) for p in sorted(positions)) + '#%d' % (0x40 | 0x100 | 0x10)
    err = os.path.join(work, 'debug_%s.txt' % contig)
    with open(err, 'w') as e:
        subprocess.run([olvex, '-t', '1', '--interval', contig, '-r', data + '/ref.fa', '-i', data + '/tumor.bam',
                        '-i', data + '/normal.bam', '--algo', 'Somassem2', '--tumor_sample', 'T', '--normal_sample',
                        'N', os.path.join(work, 'debug.vcf.gz')], env=env, stderr=e, stdout=subprocess.DEVNULL,
                       check=True)
    return err


class Locus:
    """The locus pass's verdict on one position."""
    def __init__(self):
        self.active = None      # None: no locus line; True; or the reason text
        self.pass_counts = ''   # the locus pass's tumor counts


class Site:
    """One called position of a region: its alleles and LODs."""
    def __init__(self):
        self.alts = None        # the reference text, then the alternates
        self.tlod = self.nlod = None
        self.downsampled = 0


class Region:
    def __init__(self, start, end):
        self.piece = (start, end)
        self.callable = None
        self.clips = {}         # index: (sample letter, 1-based start, bases) of the base-filtered clips
        self.well = set()       # indices of the well-modelled clips
        self.sites = collections.defaultdict(Site)


def parse_debug(path, contig, loci, regions):
    """Adds one contig's run: the locus-pass verdicts per (contig, pos) and
    the contig's regions."""
    region = site = None
    section = None
    with open(path) as f:
        for line in f:
            line = line.rstrip('\n')
            m = re.match(r'@(\S+):(\d+)-(\d+) ', line)
            if m:
                region = Region(int(m.group(2)), int(m.group(3)))
                regions[contig].append(region)
                site, section = None, None
                continue
            m = re.match(r'At locus (\d+) tumorAltCount=(\d+) tumorRefCount=(\d+) tumorQualSum=(\d+) tumorLOD=(\S+)', line)
            if m:
                loci[(contig, int(m.group(1)))].pass_counts = 'locus alt %s ref %s qsum %s lod %s' % m.group(2, 3, 4, 5)
                continue
            m = re.match(r'Locus (\d+) is (not active due to .*|active)$', line)
            if m:
                lc = loci[(contig, int(m.group(1)))]
                if lc.active is not True:
                    lc.active = True if m.group(2) == 'active' else m.group(2)
                continue
            if region is None:
                continue
            m = re.match(r'#(\S+):(\d+)-(\d+)$', line)
            if m:
                region.callable = (int(m.group(2)), int(m.group(3)))
                continue
            if line == 'c reads after filtering:':
                section = 'clips'
                continue
            if line.startswith('HAP\t') or line.startswith('REF\t'):
                section = 'well'
                continue
            m = re.match(r'Events at loc (\d+)$', line)
            if m:
                site = region.sites[int(m.group(1))]
                section = 'site'
                continue
            if section == 'clips':
                c = line.split('\t')
                if len(c) >= 7 and re.match(r'R\d+$', c[0]):
                    region.clips[int(c[0][1:])] = (c[1], int(c[3]), c[6])
                continue
            if section == 'well':
                m = re.match(r'R(\d+) ', line)
                if m:
                    region.well.add(int(m.group(1)))
                continue
            if site is None:
                continue
            if line.startswith('[') and site.alts is None:
                site.alts = [a.strip().rstrip('*') for a in line.strip('[]').split(',')]
            elif line == 'read filtered by contamination downsample':
                section = 'downsample'
            elif section == 'downsample' and re.match(r'R\d+ ', line):
                site.downsampled += 1
            elif line.endswith('read filtered by overlapping reads'):
                section = 'site'
            for title, attr in (('Calculated tumor LOD :', 'tlod'), ('Calculated normal LOD :', 'nlod')):
                if line.startswith(title):
                    setattr(site, attr, [float(v) for v in line[len(title):].split('\t') if v])


def covering(regions, pos):
    return [r for r in regions if r.piece[0] <= pos <= r.piece[1]]


def alt_clips(region, pos, alt):
    """The tumor clips of the region whose base at `pos` is `alt`, and those
    among them that are well modelled (clips read as ungapped)."""
    hits = [i for i, (sample, start, bases) in region.clips.items()
            if sample == 'T' and start <= pos < start + len(bases) and bases[pos - start] == alt]
    return hits, [i for i in hits if i in region.well]


def stage(key, loci, regions, ours, peer_alt):
    """The stage that lost planted SNV `key`, what the debug lines say, and
    the numbers of alt clips and of well-modelled ones among them."""
    c, p, r, a = key
    lc = loci.get((c, p), Locus())
    found = covering(regions[c], p)
    if not found:
        if lc.active is True:
            return 'active region', lc.pass_counts, None
        return 'locus pass', '%s; %s' % (lc.pass_counts, lc.active or 'no locus line'), None
    region = next((g for g in found if g.callable and g.callable[0] <= p <= g.callable[1]), found[0])
    hits, well = alt_clips(region, p, a)
    reads = 'peer tumor alt %s; alt clips %d, well modelled %d' % (peer_alt.get(key, '?'), len(hits), len(well))
    counts = (len(hits), len(well))
    if key in ours:
        return 'TLOD < 6.3', 'TLOD %.2f; %s' % (ours[key], reads), counts
    site = region.sites.get(p)
    if region.callable is None or site is None or site.alts is None:
        return 'assembly', '%s; %s; no haplotype event at the locus' % (lc.pass_counts, reads), counts
    # The site's alleles: the reference text first, then the alternates in
    # the order of the LOD lines.
    ref_text, alts = site.alts[0], site.alts[1:]
    index = next((i for i, t in enumerate(alts) if len(t) == len(ref_text) and t[:1] == a), None)
    if index is None:
        return 'assembly', '%s; %s; site alleles %s' % (lc.pass_counts, reads, ','.join(site.alts)), counts
    tl = site.tlod[index] if site.tlod and index < len(site.tlod) else None
    nl = site.nlod[index] if site.nlod and index < len(site.nlod) else None
    detail = 'TLOD %s NLOD %s; %s' % (tl, nl, reads)
    if site.downsampled:
        return 'downsampling', detail + '; %d reads dropped' % site.downsampled, counts
    # The debug line rounds to two decimals: an allele left out with a
    # printed 3.00 lay below 3.
    if tl is not None and tl <= 3.0:
        return 'TLOD < 3', detail, counts
    if nl is not None and nl < 2.2:
        return 'NLOD', detail, counts
    return 'other', detail, counts


def peer_alt_counts(path):
    """{(chrom, pos, ref, alt): tumor alt reads} of the peer's AD lines."""
    out = {}
    with open(path) as f:
        for line in f:
            c = line.rstrip('\n').split('\t')
            if len(c) >= 5 and c[4] != '.':
                ad = c[4].split(',')
                if len(ad) >= 2:
                    out[(c[0], int(c[1]), c[2], c[3])] = int(ad[1])
    return out


def main():
    data, olvex, truth_path, vcf, peer_ad = sys.argv[1:6]
    peers = [arg.split('=', 1) for arg in sys.argv[6:]]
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
    peer_alt = peer_alt_counts(peer_ad)
    loci = collections.defaultdict(Locus)
    regions = collections.defaultdict(list)
    with tempfile.TemporaryDirectory() as work:
        for contig in sorted({k[0] for k in misses}):
            positions = {k[1] for k in misses if k[0] == contig}
            parse_debug(debug_run(data, olvex, contig, positions, work), contig, loci, regions)
    stages = {k: stage(k, loci, regions, ours, peer_alt) for k in misses}

    order = ['locus pass', 'active region', 'assembly', 'downsampling', 'TLOD < 3', 'NLOD', 'TLOD < 6.3', 'other']
    for name, calls in sets:
        print('# planted SNVs %s calls and Somassem2 misses at TLOD >= %g, by stage' % (name, HIGH))
        print('%-14s %s %6s' % ('stage', ' '.join('%6s' % vaf[b] for b in bins), 'total'))
        for s in order:
            per = collections.Counter(k[0] for k in misses if k in calls and stages[k][0] == s)
            if per:
                print('%-14s %s %6d' % (s, ' '.join('%6d' % per[b] for b in bins), sum(per.values())))
        # Alt clips that reached the likelihoods but failed the
        # well-modelled floor (best haplotype row below -4 per expected
        # error), at the misses that reached a region.
        lost = [stages[k][2][0] - stages[k][2][1] for k in misses if k in calls and stages[k][2]]
        print('%-14s %d of %d misses in a region lost alt clips as poorly modelled, %d clips' %
              ('well-modelled', sum(1 for n in lost if n > 0), len(lost), sum(lost)))
    print('# contig\tpos\tref\talt\tvaf\tstage\tdetail\t' + '\t'.join('in ' + n for n, _ in sets))
    for k in misses:
        s, detail, _ = stages[k]
        flags = '\t'.join('yes' if k in calls else 'no' for _, calls in sets)
        print('%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s' % (k[0], k[1], k[2], k[3], vaf[k[0]], s, detail, flags))


if __name__ == '__main__':
    main()
