"""The checks of the workflow's configuration (workflow/Snakefile), made
before any rule is read: a value that the workflow's file paths cannot hold,
or a key that a step needs and lacks, ends the workflow with a message naming
the key instead of a Snakemake wildcard error, a Python traceback or files
written outside outdir."""

import unicodedata

import yaml

# Files and folders the workflow itself keeps at the top of outdir, which a
# sample's or pair's folder must not share.
OWN_ENTRIES = ("logs", "parts", "joint.vcf.gz", "joint.vcf.gz.tbi")
PAIR_KEYS = ("tumor", "normal", "tumor_sample", "normal_sample")
# Every key the workflow reads, at the top and in a pair: a misspelt one
# ("thread", "germline_vfc") would leave its default or drop its input
# without a word.
CONFIG_KEYS = ("olvex", "reference", "outdir", "threads", "range_size", "ranges", "known_sites", "samples", "pairs")
PAIR_FIELDS = PAIR_KEYS + ("germline_vcf", "pon", "pop_vcf", "genotype_vcf")


class ConfigFault(ValueError):
    pass


def path_fault(text):
    """What keeps `text` from standing in the workflow's file names, or None.
    Snakemake reads braces in a file name as a wildcard; a control character
    breaks the job scripts and logs."""
    if not isinstance(text, str):
        return "is not text (quote it)"
    if text == "":
        return "is empty"
    if "{" in text or "}" in text:
        return "holds a brace, which Snakemake would read as a wildcard"
    if any(unicodedata.category(c) == "Cc" for c in text):
        return "holds a control character"
    return None


def name_fault(name):
    """What keeps `name` from naming a folder of its own right under outdir,
    or None."""
    fault = path_fault(name)
    if fault:
        return fault
    if name in (".", ".."):
        return "would name outdir itself or the folder above it"
    if "/" in name:
        return "holds '/', which would place its files in another folder"
    if name in OWN_ENTRIES:
        return "is the name of the workflow's own %s under outdir" % ("file" if "." in name else "folder")
    return None


def fault(text):
    return ConfigFault("workflow configuration: " + text)


def check_names(config, key, required):
    """The sample (required None: NAME: BAM) or pair table under `key`."""
    table = config.get(key) or {}
    if not isinstance(table, dict):
        raise fault("%s must map names to their inputs" % key)
    for name, value in table.items():
        why = name_fault(name)
        if why:
            raise fault("%s: the name %r %s" % (key, name, why))
        if required is None:
            if not isinstance(value, str) or value == "":
                raise fault("%s: %r must name its BAM" % (key, name))
            continue
        if not isinstance(value, dict):
            raise fault("%s: %r must map %s to their values" % (key, name, ", ".join(required)))
        for field in value:
            if field not in PAIR_FIELDS:
                raise fault(
                    "%s: %r has the unknown key %r; its keys are %s" % (key, name, field, ", ".join(PAIR_FIELDS))
                )
        for field in required:
            if not value.get(field):
                raise fault("%s: %r lacks %s" % (key, name, field))
        if value.get("pop_vcf") and not value.get("genotype_vcf"):
            raise fault("%s: %r has pop_vcf but lacks genotype_vcf" % (key, name))


def is_decimal(text):
    """True when `text` is decimal digits and nothing else: no sign, blank,
    underscore, exponent or digit of another script."""
    return isinstance(text, str) and text != "" and text.isascii() and text.isdigit()


def check_count(config, key, written=None):
    """A whole number of at least 1 under `key`. `written` is its text as the
    configuration file has it, when known: YAML reads 0x10, 010, 1_000 and
    1:30 as the numbers 16, 8, 1000 and 90, which is not what was meant."""
    value = config.get(key)
    if value is None:
        return
    if written is not None and not isinstance(written, str):
        written = None
    if isinstance(value, bool) or not (isinstance(value, int) or is_decimal(value)) or int(value) < 1:
        raise fault("%s %r is not a whole number of at least 1" % (key, value))
    if written is not None and (not is_decimal(written) or int(written) != int(value)):
        raise fault("%s %r is not a whole number of at least 1 written in decimal digits" % (key, written))


# The largest position of a region, as olvex reads one.
MAX_POSITION = 4294967295


def split_span(span):
    """(FROM, SEPARATOR, REST) of a region's range: FROM-TO, FROM+LENGTH,
    FROM- or FROM (SEPARATOR and REST empty)."""
    for sep in "-+":
        if sep in span:
            first, _, second = span.partition(sep)
            return first, sep, second
    return span, "", ""


def region_fault(region):
    """What keeps `region` (CONTIG, CONTIG:FROM, CONTIG:FROM-TO, CONTIG:FROM-
    or CONTIG:FROM+LENGTH, 1-based) from being a region olvex reads, or None.
    The text after the last ':' is the range, read whole."""
    if not isinstance(region, str) or not region.strip():
        return "is not a region"
    if ":" not in region:
        return None
    contig, _, span = region.rpartition(":")
    if contig == "":
        return "names no contig"
    if span == "":
        return None
    first, sep, second = split_span(span)
    if not is_decimal(first) or not 1 <= int(first) <= MAX_POSITION:
        return "starts at no position from 1 to %d" % MAX_POSITION
    if second == "":
        return None
    if not is_decimal(second):
        return "ends at no whole number"
    end = int(second) if sep == "-" else int(first) - 1 + int(second)
    if end > MAX_POSITION or end < int(first) - 1:
        return "ends before it starts or past %d" % MAX_POSITION
    return None


def region_span(region, contigs):
    """(contig, first, last) of a region region_fault accepts, 1-based and
    inclusive, with `contigs` (name -> length) giving a whole contig's end;
    last < first for an empty region."""
    if region in contigs or ":" not in region:
        return region, 1, contigs.get(region, MAX_POSITION)
    contig, _, span = region.rpartition(":")
    end = contigs.get(contig, MAX_POSITION)
    if span == "":
        return contig, 1, end
    first, sep, second = split_span(span)
    if second == "":
        return contig, int(first), end
    return contig, int(first), int(second) if sep == "-" else int(first) - 1 + int(second)


def ranges_gap(ranges, contigs):
    """The first stretch of the reference (contigs: (name, length) in its
    order) that no range covers, as "CONTIG:FROM-TO", or None. Each range is
    one partial run; the join of a step takes the whole genome only, so a
    gap would end the workflow at its first join, after every range ran."""
    lengths = dict(contigs)
    spans = {}
    for region in ranges:
        contig, first, last = region_span(region, lengths)
        if last >= first:
            spans.setdefault(contig, []).append((first, last))
    for name, length in contigs:
        reached = 0
        for first, last in sorted(spans.get(name, [])):
            if first > reached + 1:
                break
            reached = max(reached, last)
        if reached < length:
            nxt = [f for f, _ in spans.get(name, []) if f > reached + 1]
            return "%s:%d-%d" % (name, reached + 1, min([length] + [f - 1 for f in nxt]))
    return None


def ranges_fault(ranges, contigs):
    """What keeps `ranges` from cutting the reference (contigs: (name,
    length) in its order) into disjoint partial runs, or None: a range on a
    contig the reference lacks (or NO_COOR, which the reads steps add
    themselves), then the first two ranges that overlap, in reference order.
    Every job of a step would run before its join refused them."""
    lengths = dict(contigs)
    spans = {}
    for region in ranges:
        contig, first, last = region_span(region, lengths)
        if contig == "NO_COOR":
            return "ranges: the region %r is the unmapped reads, which the workflow adds to the reads steps itself" % (
                region,)
        if contig not in lengths:
            return "ranges: the region %r names the contig %r, which the reference lacks" % (region, contig)
        last = min(last, lengths[contig])
        if last >= first:
            spans.setdefault(contig, []).append((first, last, region))
    for name, _ in contigs:
        reach = None  # the range reaching furthest so far: (last, region)
        for first, last, region in sorted(spans.get(name, [])):
            if reach and first <= reach[0]:
                return "ranges %r and %r overlap: both cover %s:%d-%d" % (
                    reach[1], region, name, first, min(last, reach[0]))
            if not reach or last > reach[0]:
                reach = (last, region)
    return None


def fai_contigs(path):
    """(name, length) of each line of a FASTA index, every length read whole:
    a length that is not decimal digits would cut the genome into ranges
    that miss or repeat bases."""
    contigs = []
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            for number, line in enumerate(f, 1):
                fields = line.rstrip("\r\n").split("\t")
                if len(fields) < 2 or fields[0] == "":
                    raise fault("reference index %s line %d has no contig and length" % (path, number))
                if not is_decimal(fields[1]) or int(fields[1]) > MAX_POSITION:
                    raise fault("reference index %s line %d: length %r of %s is not a whole number from 0 to %d"
                                % (path, number, fields[1], fields[0], MAX_POSITION))
                contigs.append((fields[0], int(fields[1])))
    except OSError as e:
        raise fault("reference index %s cannot be read: %s" % (path, e.strerror))
    return contigs


def written_values(paths, config=None):
    """The top-level values of the configuration files as they are written
    (yaml's BaseLoader keeps every scalar as its text), later files over
    earlier ones as Snakemake lays them. With `config`, only the keys whose
    value there is the one the files give (not one given on the command
    line, which Snakemake reads itself)."""
    written, loaded = {}, {}
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            data = yaml.load(text, Loader=yaml.BaseLoader)
            values = yaml.full_load(text)
        except (OSError, yaml.YAMLError):
            continue
        if isinstance(data, dict) and isinstance(values, dict):
            written.update(data)
            loaded.update(values)
    if config is None:
        return written
    return {k: v for k, v in written.items() if k in config and config[k] == loaded.get(k)}


def check_config(config, written=None):
    """Raises ConfigFault naming the first key at fault. `written`: the
    top-level values as the configuration files write them
    (written_values), for the keys not given on the command line."""
    written = written or {}
    for key in config:
        if key not in CONFIG_KEYS:
            raise fault("unknown key %r; the keys are %s" % (key, ", ".join(CONFIG_KEYS)))
    if not config.get("reference"):
        raise fault("reference is not given")
    out = config.get("outdir", "olvex-workflow")
    why = path_fault(out)
    if why:
        raise fault("outdir %r %s" % (out, why))
    for key in ("threads", "range_size"):
        check_count(config, key, written.get(key))
    ranges = config.get("ranges")
    if ranges is not None and (
        not isinstance(ranges, list) or not ranges or any(not isinstance(r, str) or not r.strip() for r in ranges)
    ):
        # A single text would be cut into its letters, one range each.
        raise fault("ranges %r is not a list of regions (such as [chr1, chr2:1-60000000])" % (ranges,))
    for region in ranges or []:
        why = region_fault(region)
        if why:
            raise fault("ranges: the region %r %s" % (region, why))
    if ranges:
        contigs = fai_contigs(config["reference"] + ".fai")
        why = ranges_fault(ranges, contigs)
        if why:
            raise fault(why)
        gap = ranges_gap(ranges, contigs)
        if gap:
            raise fault("ranges leave a gap in the reference: none covers %s" % gap)
    check_names(config, "samples", None)
    check_names(config, "pairs", PAIR_KEYS)
    if config.get("samples") and not config.get("known_sites"):
        raise fault("known_sites is not given (the samples' calibration step reads it)")
