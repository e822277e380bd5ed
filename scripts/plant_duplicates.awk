# Plants PCR duplicates in a FASTQ stream: after each record, with chance
# `rate`, one copy (or, for three tenths of those, two) under the name
# dupK_<original>, base qualities lowered by 2 per copy so that the original
# stays the best-scored of its set. Run on read 1 and read 2 of a pair set
# with the same `seed` and `rate`: the same templates get the same copies.
#   gzip -dc r1.fq.gz | awk -v seed=5 -v rate=0.10 -f scripts/plant_duplicates.awk
BEGIN {
  srand(seed)
  if (rate == "") rate = 0.10
  quals = "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJ"
}
{ rec[(NR - 1) % 4] = $0 }
NR % 4 == 0 {
  print rec[0]; print rec[1]; print rec[2]; print rec[3]
  u = rand()
  if (u < rate) {
    n = u < 0.3 * rate ? 2 : 1
    for (k = 1; k <= n; k++) {
      name = rec[0]; sub(/^@/, "@dup" k "_", name)
      print name; print rec[1]; print rec[2]; print lowered(rec[3], 2 * k)
    }
  }
}
function lowered(s, by,    i, out, v) {
  out = ""
  for (i = 1; i <= length(s); i++) {
    v = index(quals, substr(s, i, 1)) - 1 - by
    if (v < 0) v = 0
    out = out substr(quals, v + 1, 1)
  }
  return out
}
