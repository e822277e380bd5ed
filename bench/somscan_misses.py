#!/usr/bin/env python3
"""Planted SNVs Somscan's PASS set misses, each traced read by read through
Somscan's own debug lines, with the rule that lost it.

  python3 bench/somscan_misses.py DATA OLVEX TRUTH SOMSCAN_PASS_SNVS SOMSCAN_VCF BIN[,BIN...] [NAME=SNVS...]

DATA is a bench_sim_somatic directory (ref.fa, tumor.bam, normal.bam);
TRUTH, SOMSCAN_PASS_SNVS and each NAME=SNVS (a peer's calls) hold
"CHROM POS REF ALT" lines as bench/somatic_bench.sh's Somscan section writes
them ($work/truth, $work/sc_snps, $work/fb_snps, $work/peer); SOMSCAN_VCF
is Somscan's whole VCF (every FILTER). BIN names the contigs to trace.

Per missed SNV, OLVEX runs Somscan at -t 1 over the site +-1500 bases with
the debug lines of the site's region (dbgloc level 0x1 | 0x10 | 0x20 |
0x100), and every read of either BAM that shows the ALT base at the site
(no secondary, duplicate or QC-failed read) is followed through them:

  no clip       not among the clips of the region that calls the site
  short         its clip of the padded region is under 30 bases, so the
                read filter drops it (selectReads)
  poorly        passed the read filter but no haplotype reaches the
                well-modelled floor, -4 x min(ceil(0.02 x clip length),
                max_error_per_read)
  not at site   well modelled, but its clip does not reach the site
  best REF      reaches the site but prefers the REF allele
  mate          dropped as the overlapping mate of a read already counted
  counted       evidence of the site

Then the cause of the miss: "normal ALT read" (alt_allele_in_normal: a
normal read with the ALT base and QSS above max_normal_alt_qsum), "not
assembled" (no region of the run has the site among its events), "ALT reads
lost" (the TLOD stayed under min_tumor_lod 6.3, or under min_init_tumor_lod
4.0 for no record, with tumor ALT reads short or poorly modelled), "few ALT
reads" (every tumor ALT read counted and the TLOD still under the
threshold) or "other" (anything else: read it). The TLOD over every ALT and
REF read, each read's allele likelihoods from its base quality, shows what
the read rules cost. Then the causes per bin and per peer that calls the
site.
"""
import collections
import gzip
import math
import os
import re
import subprocess
import sys
import tempfile

DEBUG_MASK = 0x1 | 0x10 | 0x20 | 0x100


def rows(path):
    with open(path) as f:
        return [tuple(line.rstrip('\n').split('\t')[:4]) for line in f if line.strip()]


def somscan_records(path):
    """{(chrom, pos): record line fields} of a Somscan VCF."""
    recs = {}
    with gzip.open(path, 'rt') as f:
        for line in f:
            if not line.startswith('#'):
                c = line.rstrip('\n').split('\t')
                recs.setdefault((c[0], c[1]), c)
    return recs


def describe(rec):
    """FILTER, TLOD and the normal's AD and QSS of a record, or "no record"."""
    if not rec:
        return 'no record', None
    info = dict(kv.split('=', 1) for kv in rec[7].split(';') if '=' in kv)
    keys = rec[8].split(':')
    normal = dict(zip(keys, rec[10].split(':'))) if len(rec) > 10 else {}
    text = '%s TLOD=%s NLOD=%s normal AD=%s QSS=%s' % (rec[6], info.get('TLOD', '.'), info.get('NLOD', '.'),
                                                       normal.get('AD', '.'), normal.get('QSS', '.'))
    return text, float(info['TLOD']) if 'TLOD' in info else None


def site_reads(bam, chrom, pos1):
    """(name, SAM flag, base, base quality) of every read over the 1-based
    position."""
    out = subprocess.run(['samtools', 'view', '-F', '0xF04', bam, '%s:%d-%d' % (chrom, pos1, pos1)],
                         capture_output=True, text=True, check=True)
    reads = []
    for line in out.stdout.splitlines():
        c = line.split('\t')
        r, q = int(c[3]), 0
        for n, op in re.findall(r'(\d+)([MIDNSHP=X])', c[5]):
            n = int(n)
            if op in 'M=X':
                if r <= pos1 < r + n:
                    reads.append((c[0], int(c[1]), c[9][q + pos1 - r], ord(c[10][q + pos1 - r]) - 33))
                r += n
                q += n
            elif op in 'IS':
                q += n
            elif op in 'DN':
                r += n
    return reads


def tlod(alt_quals, ref_quals):
    """TLOD of the tumor statistics over the given reads, each read's REF and
    ALT log10 likelihoods from its base quality."""
    if not alt_quals:
        return 0.0
    f = len(alt_quals) / (len(alt_quals) + len(ref_quals))
    total = 0.0
    for quals, is_alt in ((alt_quals, True), (ref_quals, False)):
        for q in quals:
            e = 10 ** (-q / 10)
            match, mismatch = math.log10(1 - e), math.log10(e / 3)
            lref, lalt = (mismatch, match) if is_alt else (match, mismatch)
            total += math.log10((1 - f) * 10 ** lref + f * 10 ** lalt) - lref
    return total


def site_block(err, pos1):
    """The debug lines of the region piece that has the site among its events."""
    block, found = None, None
    for line in err.split('\n'):
        if line.startswith('@'):
            block = [line]
        elif block is not None:
            block.append(line)
            if line == 'Events at loc %d' % pos1:
                found = block
    return found


def read_fates(block, pos1):
    """{(read name, SAM flag): fate} of the clips of a region piece, from its
    debug lines; the clip lines name a clip by its index, and the two mates of
    a pair by their flags."""
    clips, passed, modelled, at_site, mate = {}, set(), set(), {}, set()
    state, in_site = None, False
    for k, line in enumerate(block):
        if line.startswith('Events at loc '):
            in_site = line == 'Events at loc %d' % pos1
            state = None
            continue
        if line.startswith('reads after filtering'):
            state = 'passed'
            continue
        if line.startswith('REF\t') or line.startswith('HAP\t'):
            state = 'modelled'
            continue
        if line.startswith('org read likelihoods per allele'):
            state = 'site' if in_site else None
            continue
        if line.startswith('tumor read filtered by overlapping') or line.startswith('normal read filtered by overlapping'):
            state = 'mate' if in_site else None
            continue
        if line.startswith('read filtered by contamination') or line.startswith('numPass') or \
                line.startswith('Calculat'):
            state = None
        m = re.match(r'^R(\d+)\t[TN]\t(\S+)\t\d+\t\d+\t(\d+)\t(\S*)', line)
        if m:
            if state == 'passed':
                passed.add(int(m.group(1)))
            else:
                clips.setdefault(int(m.group(1)), ((m.group(2), int(m.group(3)) & 0xFFFF), len(m.group(4))))
            continue
        m = re.match(r'^R(\d+) \S+\t\d+\t\d+\t\S+\t[TN]$', line)
        if m:
            index = int(m.group(1))
            if state == 'modelled':
                modelled.add(index)
            elif state == 'site':
                at_site[index] = [float(x) for x in block[k + 1].split()]
            elif state == 'mate':
                mate.add(index)
            continue
    fates = {}
    for index, (read, length) in clips.items():
        if index not in passed:
            fate = 'short' if length < 30 else 'filtered'
        elif index not in modelled:
            fate = 'poorly'
        elif index not in at_site:
            fate = 'not at site'
        else:
            v = at_site[index]
            if max(range(len(v)), key=lambda j: v[j]) == 0:
                fate = 'best REF'
            elif index in mate:
                fate = 'mate'
            else:
                fate = 'counted'
        fates[read] = fate
    return fates


def trace(data, olvex, workdir, site, whole):
    chrom, pos1, ref, alt = site
    p = int(pos1)
    vcf = os.path.join(workdir, 'site.vcf.gz')
    env = dict(os.environ, dbgloc='%s:%d-%d#%d' % (chrom, p - 1, p + 1, DEBUG_MASK))
    run = subprocess.run([olvex, '-t', '1', '--interval', '%s:%d-%d' % (chrom, max(1, p - 1500), p + 1500),
                          '-r', data + '/ref.fa', '-i', data + '/tumor.bam', '-i', data + '/normal.bam',
                          '--algo', 'Somscan', '--tumor_sample', 'T', '--normal_sample', 'N',
                          '--disable_detector', 'sv', vcf], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit('somscan_misses: olvex failed at %s:%s\n%s' % (chrom, pos1, run.stderr[-2000:]))
    local = somscan_records(vcf).get((chrom, pos1))
    block = site_block(run.stderr, p)
    fates = read_fates(block, p) if block else {}
    counts = collections.Counter()
    quals = {'alt': [], 'ref': []}
    for sample, bam in (('tumor', data + '/tumor.bam'), ('normal', data + '/normal.bam')):
        for name, flag, base, qual in site_reads(bam, chrom, p):
            if sample == 'tumor' and base in (alt, ref):
                quals['alt' if base == alt else 'ref'].append(qual)
            if base == alt:
                counts[sample + ' ' + fates.get((name, flag), 'no clip')] += 1
    text, value = describe(whole)
    if not block:
        cause = 'not assembled'
    elif 'alt_allele_in_normal' in text:
        cause = 'normal ALT read'
    elif value is None or value < 6.3:
        tumor = {k.split(' ', 1)[1]: v for k, v in counts.items() if k.startswith('tumor ')}
        if set(tumor) <= {'counted'}:
            cause = 'few ALT reads'
        elif set(tumor) <= {'counted', 'short', 'poorly'}:
            cause = 'ALT reads lost'
        else:
            cause = 'other'
    else:
        cause = 'other'
    same = describe(local)[0] == text
    line = '%s\t%s\t%s>%s\t%s\t%s; tumor ALT %d REF %d, TLOD over every read %.2f; ALT reads: %s%s' % (
        chrom, pos1, ref, alt, cause, text, len(quals['alt']), len(quals['ref']), tlod(quals['alt'], quals['ref']),
        ', '.join('%s %d' % kv for kv in sorted(counts.items())) or 'none',
        '' if same else '; the window run gives ' + describe(local)[0])
    return cause, line


def main():
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    data, olvex, truth, passed, vcf, bins = sys.argv[1:7]
    peers = [arg.split('=', 1) for arg in sys.argv[7:]]
    peer_calls = {name: set(rows(path)) for name, path in peers}
    bins = bins.split(',')
    ours = set(rows(passed))
    recs = somscan_records(vcf)
    causes = collections.Counter()
    with tempfile.TemporaryDirectory() as workdir:
        for site in rows(truth):
            if site[0] not in bins or site in ours:
                continue
            cause, line = trace(data, olvex, workdir, site, recs.get((site[0], site[1])))
            callers = [name for name, _ in peers if site in peer_calls[name]]
            print(line + ('; called by ' + ', '.join(callers) if callers else ''))
            causes[(site[0], cause)] += 1
            for name in callers:
                causes[(site[0] + ' ' + name, cause)] += 1
    for chrom in bins:
        for group in [chrom] + ['%s %s' % (chrom, name) for name, _ in peers]:
            found = sorted((cause, n) for (g, cause), n in causes.items() if g == group)
            if found:
                label = group if group == chrom else group.replace(' ', ', called by ')
                print('# %s misses: %s' % (label, ', '.join('%s %d' % kv for kv in found)))


if __name__ == '__main__':
    main()
