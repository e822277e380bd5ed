"""Synthetic call sets for the VCF benchmarks: an all-N reference and sites
spread along its contigs, 85 % SNPs, 8 % insertions and 7 % deletions of one
to four bases, about 98 bases apart."""


def contigs_for(records, count=4):
    """COUNT contigs with room for RECORDS sites in all."""
    return [('c%d' % (i + 1), records * 25) for i in range(count)]


def write_n_reference(path, contigs):
    """A FASTA of N bases, lines of 60; each contig cut to whole lines."""
    with open(path, 'w') as out:
        for name, length in contigs:
            out.write('>%s\n' % name)
            out.write(('N' * 60 + '\n') * (length // 60))


def contig_lines(contigs):
    return ['##contig=<ID=%s,length=%d>' % (name, length // 60 * 60) for name, length in contigs]


def sites(rng, contigs, records):
    """(contig, 1-based POS, REF, ALT) of RECORDS sites, in order."""
    per = records // len(contigs)
    for name, _ in contigs:
        for k in range(per):
            pos = 50 + k * 98 + rng.randint(0, 40)
            ref = rng.choice('ACGT')
            kind = rng.random()
            if kind < 0.85:
                alt = rng.choice([b for b in 'ACGT' if b != ref])
            elif kind < 0.93:
                alt = ref + rng.choice('ACGT') * rng.randint(1, 4)
            else:
                ref, alt = ref + rng.choice('ACGT') * rng.randint(1, 4), ref
            yield name, pos, ref, alt
