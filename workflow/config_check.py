"""The checks of the workflow's configuration (workflow/Snakefile), made
before any rule is read: a value that the workflow's file paths cannot hold,
or a key that a step needs and lacks, ends the workflow with a message naming
the key instead of a Snakemake wildcard error, a Python traceback or files
written outside outdir."""

import unicodedata

# Files and folders the workflow itself keeps at the top of outdir, which a
# sample's or pair's folder must not share.
OWN_ENTRIES = ("logs", "parts", "joint.vcf.gz", "joint.vcf.gz.tbi")
PAIR_KEYS = ("tumor", "normal", "tumor_sample", "normal_sample")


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
        for field in required:
            if not value.get(field):
                raise fault("%s: %r lacks %s" % (key, name, field))
        if value.get("pop_vcf") and not value.get("genotype_vcf"):
            raise fault("%s: %r has pop_vcf but lacks genotype_vcf" % (key, name))


def check_count(config, key):
    value = config.get(key)
    if value is None:
        return
    if isinstance(value, bool) or not (
        isinstance(value, int) or (isinstance(value, str) and value.isascii() and value.isdigit())
    ) or int(value) < 1:
        raise fault("%s %r is not a whole number of at least 1" % (key, value))


def check_config(config):
    """Raises ConfigFault naming the first key at fault."""
    if not config.get("reference"):
        raise fault("reference is not given")
    out = config.get("outdir", "olvex-workflow")
    why = path_fault(out)
    if why:
        raise fault("outdir %r %s" % (out, why))
    for key in ("threads", "range_size"):
        check_count(config, key)
    ranges = config.get("ranges")
    if ranges is not None and (
        not isinstance(ranges, list) or not ranges or any(not isinstance(r, str) or not r.strip() for r in ranges)
    ):
        # A single text would be cut into its letters, one range each.
        raise fault("ranges %r is not a list of regions (such as [chr1, chr2:1-60000000])" % (ranges,))
    check_names(config, "samples", None)
    check_names(config, "pairs", PAIR_KEYS)
    if config.get("samples") and not config.get("known_sites"):
        raise fault("known_sites is not given (the samples' calibration step reads it)")
