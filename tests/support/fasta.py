"""FASTA reading for the test and benchmark scripts."""


def read_fasta(path):
    """{name: sequence} of a FASTA file, the name up to the first blank."""
    seqs, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith('>'):
            name = line[1:].split()[0]
            seqs[name] = []
        else:
            seqs[name].append(line)
    return {k: ''.join(v) for k, v in seqs.items()}
