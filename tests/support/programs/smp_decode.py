#!/usr/bin/python3
"""Decodes SMP request lines (06 09, base64 frame, line feed) from standard
input and prints one JSON object per line: the header fields, whether the
length and the CRC-16/GENIBUS check out, and the CBOR body as cbor2 reads it
(byte strings as lower-case hex). Written apart from the program's own code so
that the two can check each other."""

import base64
import binascii
import io
import json
import sys

import cbor2


def plain(value):
    if isinstance(value, bytes):
        return {"hex": value.hex()}
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def decode(line):
    if not line.startswith(b"\x06\x09"):
        return {"error": "no start bytes"}
    try:
        frame = base64.b64decode(line[2:], validate=True)
    except binascii.Error as e:
        return {"error": "base64: %s" % e}
    length = int.from_bytes(frame[0:2], "big")
    packet = frame[2:-2]
    crc = binascii.crc_hqx(packet, 0xFFFF) ^ 0xFFFF
    payload_length = int.from_bytes(packet[2:4], "big")
    body = packet[8:]
    stream = io.BytesIO(body)
    value = cbor2.CBORDecoder(stream).decode()
    return {
        "length_ok": length == len(frame) - 2,
        "crc_ok": crc == int.from_bytes(frame[-2:], "big"),
        "op": packet[0],
        "flags": packet[1],
        "payload_length_ok": payload_length == len(body),
        "group": int.from_bytes(packet[4:6], "big"),
        "seq": packet[6],
        "id": packet[7],
        "indefinite_map": body[:1] == b"\xbf" and body[-1:] == b"\xff",
        "body_consumed": stream.tell() == len(body),
        "body": plain(value),
    }


def main():
    for line in sys.stdin.buffer.read().split(b"\n"):
        if line:
            print(json.dumps(decode(line)))


if __name__ == "__main__":
    main()
