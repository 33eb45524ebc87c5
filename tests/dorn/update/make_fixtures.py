#!/usr/bin/python3
"""Writes MCUboot images and NRVB bundles for the update tests, with what a reader must find in them.

Images follow the published MCUboot layout: a 32-byte header (magic 0x96f3b83d, load address, header
size, protected TLV size, image size, flags, version major/minor/revision/build, padding), the body,
an optional protected TLV area (magic 0x6908) and the TLV area (magic 0x6907, total length counting
its 4-byte info) of entries with a 16-bit type and a 16-bit length. Bundles: "NRVB", version, header
word, left/right offset and length, key fingerprint, 32-byte name.

usage: make_fixtures.py OUTDIR  -> OUTDIR/*.bin, *.nrvb and expect.json
"""
import hashlib
import json
import os
import struct
import sys

IMAGE_MAGIC = 0x96F3B83D
TLV_INFO_MAGIC = 0x6907
TLV_PROT_INFO_MAGIC = 0x6908
TLV_KEYHASH = 0x01
TLV_SHA256 = 0x10
TLV_SHA384 = 0x11
TLV_SHA512 = 0x12
HASHES = {TLV_SHA256: hashlib.sha256, TLV_SHA384: hashlib.sha384, TLV_SHA512: hashlib.sha512}


def tlv_area(magic, entries):
    body = b"".join(struct.pack("<HH", t, len(v)) + v for t, v in entries)
    return struct.pack("<HH", magic, 4 + len(body)) + body


def image(version=(2, 1, 0, 7), body=b"\xa5" * 100, hash_type=TLV_SHA256, before=(), protected=None,
          claimed_protected=None, hdr_size=32, truncate=0):
    """An image; returns (bytes, expected image hash or None)."""
    prot = tlv_area(TLV_PROT_INFO_MAGIC, protected) if protected is not None else b""
    prot_size = len(prot) if claimed_protected is None else claimed_protected
    header = struct.pack("<IIHHII", IMAGE_MAGIC, 0, hdr_size, prot_size, len(body), 0)
    header += struct.pack("<BBHI", *version) + b"\0" * 4
    header = header.ljust(hdr_size, b"\0")
    digest = HASHES[hash_type](header + body + prot).digest()
    data = header + body + prot + tlv_area(TLV_INFO_MAGIC, list(before) + [(hash_type, digest)])
    if truncate:
        data = data[:-truncate]
        digest = None
    return data, digest


def bundle(left, right, name=b"release-7", fingerprint=0, version=1, word=0xBEEF, gap=b""):
    left_off = 60 + len(gap)
    right_off = left_off + len(left)
    header = b"NRVB" + struct.pack("<HHIIIII", version, word, left_off, len(left), right_off, len(right),
                                   fingerprint)
    header += name[:32].ljust(32, b"\0")
    return header + gap + left + right


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    expect = {"images": {}, "bundles": {}}

    def put_image(name, data, digest, version):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        expect["images"][name] = {
            "hash": digest.hex() if digest else None,
            "sha256": hashlib.sha256(data).hexdigest(),
            "version": version,
        }

    keyhash = (TLV_KEYHASH, bytes(range(32)))
    put_image("plain.bin", *image(), "2.1.0+7")
    put_image("after_keyhash.bin", *image(before=[keyhash]), "2.1.0+7")
    put_image("protected.bin", *image(protected=[(0x50, b"\x01" * 8)], before=[keyhash]), "2.1.0+7")
    put_image("claimed_protected.bin", *image(claimed_protected=16), "2.1.0+7")
    put_image("sha384.bin", *image(hash_type=TLV_SHA384, version=(1, 0, 3, 0)), "1.0.3+0")
    put_image("sha512.bin", *image(hash_type=TLV_SHA512, before=[keyhash], version=(3, 255, 65535, 4294967295)),
              "3.255.65535+4294967295")
    # A SHA-256 type with a length of its own is not a hash; the real entry follows.
    put_image("odd_length_first.bin", *image(before=[(TLV_SHA256, b"\x07" * 20)]), "2.1.0+7")
    put_image("cut_hash.bin", *image(truncate=1), "2.1.0+7")
    put_image("big_header.bin", *image(hdr_size=0x200), "2.1.0+7")

    def put_bundle(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    left, _ = image(body=b"L" * 64 + b"NRVKEYFP" + struct.pack("<I", 0xA1B2C3D4) + b"l" * 16)
    right, _ = image(body=b"R" * 80 + b"NRVKEYFP" + struct.pack("<I", 0xA1B2C3D4))
    put_bundle("release.nrvb", bundle(left, right, gap=b"\0" * 12))
    put_bundle("keyed.nrvb", bundle(left, right, fingerprint=0xA1B2C3D4))
    put_bundle("other_key.nrvb", bundle(left, right, fingerprint=0x01020304))
    # Only the first marker counts: the second one carries the right key.
    twice = b"NRVKEYFP" + struct.pack("<I", 0x99) + b"NRVKEYFP" + struct.pack("<I", 0x01020304)
    put_bundle("first_marker.nrvb", bundle(twice, right, fingerprint=0x01020304))
    put_bundle("short_marker.nrvb", bundle(b"xxNRVKEYFP\x01\x02\x03", b"r" * 9, fingerprint=0x01020304))
    put_bundle("not_mcuboot.nrvb", bundle(b"plain left", right, name=b""))
    expect["bundles"] = {
        "release.nrvb": {"left_length": len(left), "right_length": len(right), "name": "release-7"},
    }
    with open(os.path.join(out, "expect.json"), "w") as f:
        json.dump(expect, f, indent=1)


if __name__ == "__main__":
    main()
