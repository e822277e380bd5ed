#!/usr/bin/env python3
"""Writes a damaged copy of a coordinate-sorted BAM file with an index that
still fits it, as a file damaged after it was indexed would be.

    damage_bam.py IN.bam OUT.bam KIND

The copy keeps every BGZF block's uncompressed bytes (so virtual offsets
within blocks stay), recompresses each block, and rewrites IN.bam.bai with
the new block addresses as OUT.bam.bai. KIND damages the record a third of
the way into the file:
  op     its first cigar operation code becomes 12
  qlen   its first cigar operation grows by one base
  pos    its position goes past its contig
  tid    its contig index goes past the header
  order  its position goes back to 0 (before the records ahead of it)
  crc    (no record change) the CRC-32 of a block in the middle is wrong
  cut    the file ends at a block boundary half way, the index is the whole file's
"""
import struct
import sys
import zlib


def blocks_of(data):
    out, at = [], 0
    while at + 18 <= len(data):
        size = struct.unpack_from('<H', data, at + 16)[0] + 1
        out.append((at, data[at:at + size]))
        at += size
    return out


def inflate(block):
    return zlib.decompress(block[18:-8], -15)


def deflate(payload):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(payload) + c.flush()
    head = bytearray(b'\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00\x00\x00')
    struct.pack_into('<H', head, 16, 18 + len(body) + 8 - 1)
    return bytes(head) + body + struct.pack('<II', zlib.crc32(payload) & 0xffffffff, len(payload))


def record_offsets(stream):
    at = 8 + struct.unpack_from('<i', stream, 4)[0]
    n = struct.unpack_from('<i', stream, at)[0]
    at += 4
    for _ in range(n):
        at += 4 + struct.unpack_from('<i', stream, at)[0] + 4
    recs = []
    while at < len(stream):
        recs.append(at)
        at += 4 + struct.unpack_from('<i', stream, at)[0]
    return recs


def remap_bai(bai, addr):
    def vo(v):
        return addr[v >> 16] << 16 | (v & 0xffff)
    out = bytearray(bai[:8])
    at = 8
    for _ in range(struct.unpack_from('<i', bai, 4)[0]):
        n_bin = struct.unpack_from('<i', bai, at)[0]
        out += bai[at:at + 4]
        at += 4
        for _ in range(n_bin):
            b, n_chunk = struct.unpack_from('<Ii', bai, at)
            out += bai[at:at + 8]
            at += 8
            for k in range(n_chunk):
                beg, end = struct.unpack_from('<QQ', bai, at)
                if not (b == 37450 and k == 1):  # the read counts
                    beg, end = vo(beg), vo(end)
                out += struct.pack('<QQ', beg, end)
                at += 16
        n_intv = struct.unpack_from('<i', bai, at)[0]
        out += bai[at:at + 4]
        at += 4
        for _ in range(n_intv):
            out += struct.pack('<Q', vo(struct.unpack_from('<Q', bai, at)[0]))
            at += 8
    return bytes(out + bai[at:])


def main():
    src, dst, kind = sys.argv[1:4]
    data = open(src, 'rb').read()
    bai = open(src + '.bai', 'rb').read()
    blocks = blocks_of(data)
    if kind == 'cut':
        open(dst, 'wb').write(data[:blocks[len(blocks) // 2][0]])
        open(dst + '.bai', 'wb').write(bai)
        return
    if kind == 'crc':
        b = bytearray(data)
        at, block = blocks[len(blocks) // 2]
        b[at + len(block) - 8] ^= 0xff
        open(dst, 'wb').write(bytes(b))
        open(dst + '.bai', 'wb').write(bai)
        return
    payloads = [inflate(block) for _, block in blocks]
    stream = bytearray(b''.join(payloads))
    recs = record_offsets(stream)
    r = recs[len(recs) // 3]
    cigar = r + 36 + stream[r + 12]
    if kind == 'op':
        c = struct.unpack_from('<I', stream, cigar)[0]
        struct.pack_into('<I', stream, cigar, (c & ~0xf) | 12)
    elif kind == 'qlen':
        struct.pack_into('<I', stream, cigar, struct.unpack_from('<I', stream, cigar)[0] + 16)
    elif kind == 'pos':
        struct.pack_into('<i', stream, r + 8, 1 << 30)
    elif kind == 'tid':
        struct.pack_into('<i', stream, r + 4, 7)
    elif kind == 'order':
        struct.pack_into('<i', stream, r + 8, 0)
    else:
        sys.exit('unknown kind ' + kind)
    out, addr, at = bytearray(), {}, 0
    for (old, _), payload in zip(blocks, payloads):
        addr[old] = len(out)
        out += deflate(bytes(stream[at:at + len(payload)]))
        at += len(payload)
    addr[len(data)] = len(out)
    open(dst, 'wb').write(bytes(out))
    open(dst + '.bai', 'wb').write(remap_bai(bai, addr))


main()
