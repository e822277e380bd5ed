#!/usr/bin/env bash
# Regenerates the call-set fixture of this folder from ref.fa (fixed seed;
# needs python3, bgzip and tabix):
#   calls.vcf.gz(.tbi)  about 2,000 records of two samples (SA, SB) over
#                       chr1 and chr2: biallelic and multi-allelic SNPs,
#                       simple and complex indels, multi-base substitutions,
#                       symbolic and breakend alleles, SNP/indel mixtures,
#                       lower-case bases; genotypes from hom-ref to no-call,
#                       haploid and phased; AD values (one count per
#                       allele: a drawn list is cut or padded with 0 to the
#                       record's alleles, a single drawn value is written as
#                       a dot) and dots; FILTER PASS, ".", LowQual and
#                       PASS;LowQual
#   dbsnp.vcf.gz(.tbi)  sites only: about 40% of the call sites with the
#                       same alleles, others with another class at the same
#                       position, and deletions that begin a few bases before
#                       an insertion or SNP of the calls
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
python3 - <<'PY'
import random
rng = random.Random(20261214)
seqs, name = {}, None
for line in open('ref.fa'):
    line = line.strip()
    if line.startswith('>'):
        name = line[1:]; seqs[name] = []
    else:
        seqs[name].append(line)
seqs = {k: ''.join(v) for k, v in seqs.items()}
header = ['##fileformat=VCFv4.2', '##FILTER=<ID=PASS,Description="All filters passed">',
          '##FILTER=<ID=LowQual,Description="Low quality">',
          '##INFO=<ID=END,Number=1,Type=Integer,Description="End position">',
          '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Structural variant type">',
          '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
          '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">']
header += ['##contig=<ID=%s,length=%d>' % (c, len(s)) for c, s in seqs.items()]
def other(b):
    return rng.choice([x for x in 'ACGT' if x != b.upper()])
def bases(n):
    return ''.join(rng.choice('ACGT') for _ in range(n))
calls, known = [], []
for contig in ('chr1', 'chr2'):
    seq = seqs[contig]
    pos = 50
    while pos < len(seq) - 200:
        pos += rng.randint(20, 250)
        ref = seq[pos - 1]
        if ref == 'N':
            continue
        kind = rng.random()
        info = '.'
        if kind < 0.45:
            r, alts = ref, [other(ref)]
        elif kind < 0.5:
            r = ref; alts = rng.sample([x for x in 'ACGT' if x != ref], 2)
        elif kind < 0.6:
            r, alts = ref, [ref + bases(rng.randint(1, 6))]
        elif kind < 0.7:
            n = rng.randint(1, 6); r, alts = seq[pos - 1:pos + n], [ref]
        elif kind < 0.75:
            r, alts = seq[pos - 1:pos + 1], [bases(3)]
        elif kind < 0.8:
            n = rng.randint(2, 3); r = seq[pos - 1:pos - 1 + n]; alts = [''.join(other(b) for b in r)]
        elif kind < 0.83:
            r, alts, info = ref, ['<DEL>'], 'SVTYPE=DEL;END=%d' % (pos + 150)
        elif kind < 0.85:
            r, alts = ref, [ref + '[chr2:1000['] if contig == 'chr1' else [']chr1:500]' + ref]
        elif kind < 0.88:
            r, alts = ref, [other(ref), ref + bases(2)]
        elif kind < 0.9:
            r, alts = ref.lower(), [other(ref).lower()]
        elif kind < 0.92:
            r, alts = ref, ['*', other(ref)]
        else:
            r, alts = ref, [other(ref)]
        gts = []
        for _ in range(2):
            g = rng.choice(['0/0', '0/1', '0/1', '1/1', '0|1', '1|1', './.', '1', '0/2', '1/2', '.|.'])
            if '2' in g and len(alts) < 2:
                g = '0/1'
            ad = rng.choice(['%d,%d' % (rng.randint(0, 40), rng.randint(0, 40)), '.', '%d' % rng.randint(0, 40),
                             '%d,%d,%d' % (rng.randint(0, 40), rng.randint(0, 40), rng.randint(0, 9))])
            gts.append(g + ':' + ad if g != './.' or rng.random() < 0.5 else g)
        if all(g.split(':')[0] == '0/0' for g in gts) and rng.random() < 0.7:
            gts[0] = '0/1:3,4'
        filt = rng.choices(['PASS', '.', 'LowQual', 'PASS;LowQual'], [70, 15, 10, 5])[0]
        calls.append((contig, pos, r, ','.join(alts), filt, info, gts))
        roll = rng.random()
        if roll < 0.4:
            known.append((contig, pos, r.upper(), ','.join(a.upper() for a in alts), info))
        elif roll < 0.5:
            known.append((contig, pos, ref, ref + 'TT', '.'))
        elif roll < 0.6:
            known.append((contig, pos, ref, other(ref), '.'))
        elif roll < 0.68 and pos > 10:
            start = pos - rng.randint(1, 3)
            known.append((contig, start, seq[start - 1:pos + 2], seq[start - 1], '.'))
def fitted(column, alleles):
    # AD holds one count per allele; the first two drawn values stay where
    # they were.
    if ':' not in column:
        return column
    gt, ad = column.split(':')
    values = ad.split(',')
    if ad == '.' or len(values) == 1:
        return gt + ':.'
    return gt + ':' + ','.join((values + ['0'] * alleles)[:alleles])
with open('calls.vcf', 'w') as out:
    out.write('\n'.join(header) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSA\tSB\n')
    for c, p, r, a, f, info, gts in calls:
        gts = [fitted(g, a.count(',') + 2) for g in gts]
        out.write('%s\t%d\t.\t%s\t%s\t50\t%s\t%s\tGT:AD\t%s\n' % (c, p, r, a, f, info, '\t'.join(gts)))
known.sort(key=lambda k: (k[0], k[1]))
with open('dbsnp.vcf', 'w') as out:
    out.write('\n'.join(header[:5]) + '\n' + '\n'.join(header[7:]) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
    for i, (c, p, r, a, info) in enumerate(known):
        out.write('%s\t%d\trs%d\t%s\t%s\t.\t.\t%s\n' % (c, p, i + 1, r, a, info))
PY
for f in calls dbsnp; do
  bgzip -f "$f.vcf"
  tabix -f -p vcf "$f.vcf.gz"
done
