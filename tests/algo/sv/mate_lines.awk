# The mate lines a run should write, from `samtools view -f 1 -F 0x604
# -q MIN_MAQ_SV` of one input: "mate contig, mate POS, name, flag, AR, TN"
# per read of an abnormal pair. Variables: tn (1 for the tumor's reads),
# lo and hi (the exclusive bounds of a normal pair distance); with own=1
# each line goes on with the read's own contig and 0-based position.
function bit(f, b) { return int(f / b) % 2 }
$5 == 255 { next }
{
    f = $2
    if (bit(f, 8)) {
        t = 2
    } else if (bit(f, 16) == bit(f, 32)) {
        t = 1
    } else {
        # The two starts alone, whatever contig the mate is on.
        d = bit(f, 16) ? $4 - $8 : $8 - $4
        if (d > lo && d < hi) next
        t = 0
    }
    mate = $7 == "=" ? $3 : $7
    if (mate == "*") next
    print mate "\t" $8 "\t" $1 "\t" f "\t" t "\t" tn (own ? "\t" $3 "\t" ($4 - 1) : "")
}
