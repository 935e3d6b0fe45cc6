"""DNS message encoding and decoding for the lab's DNS server and its query tool.

Only what a stub resolver exchanges with a modem's DNS relay: one question, A and AAAA answers,
NXDOMAIN / NODATA / SERVFAIL, truncation over UDP and two-byte length framing over TCP.
"""

import ipaddress
import struct

TYPE_A = 1
TYPE_AAAA = 28
TYPE_ANY = 255
CLASS_IN = 1

TYPE_NAMES = {1: "A", 2: "NS", 5: "CNAME", 6: "SOA", 12: "PTR", 15: "MX", 16: "TXT", 28: "AAAA",
              33: "SRV", 41: "OPT", 65: "HTTPS", 255: "ANY"}
TYPE_NUMBERS = {v: k for k, v in TYPE_NAMES.items()}

RCODE_NOERROR = 0
RCODE_FORMERR = 1
RCODE_SERVFAIL = 2
RCODE_NXDOMAIN = 3
RCODE_NOTIMP = 4
RCODE_NAMES = {0: "NOERROR", 1: "FORMERR", 2: "SERVFAIL", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED"}

# Without EDNS a UDP answer may not exceed 512 bytes (RFC 1035 4.2.1); larger ones go out truncated
# so the resolver retries over TCP.
UDP_LIMIT = 512

MAX_POINTER_HOPS = 32


class FormatError(Exception):
    """A message that cannot be parsed."""


def type_name(qtype):
    return TYPE_NAMES.get(qtype, str(qtype))


def type_number(text):
    text = text.upper()
    if text in TYPE_NUMBERS:
        return TYPE_NUMBERS[text]
    if text.isdigit():
        return int(text)
    raise ValueError(f"unknown record type {text}")


def encode_name(name):
    out = bytearray()
    for label in name.rstrip(".").split("."):
        if not label:
            continue
        raw = label.encode("ascii")
        if len(raw) > 63:
            raise ValueError(f"label too long in {name}")
        out.append(len(raw))
        out += raw
    out.append(0)
    return bytes(out)


def decode_name(msg, offset):
    """Returns (name, offset after the name in place), following compression pointers."""
    labels = []
    end = None
    hops = 0
    while True:
        if offset >= len(msg):
            raise FormatError("name runs past the message")
        length = msg[offset]
        if length & 0xC0 == 0xC0:
            if offset + 1 >= len(msg):
                raise FormatError("truncated pointer")
            hops += 1
            if hops > MAX_POINTER_HOPS:
                raise FormatError("pointer loop")
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | msg[offset + 1]
            continue
        if length & 0xC0:
            raise FormatError("bad label type")
        offset += 1
        if length == 0:
            break
        if offset + length > len(msg):
            raise FormatError("label runs past the message")
        labels.append(msg[offset:offset + length].decode("ascii", errors="replace"))
        offset += length
    return ".".join(labels), (end if end is not None else offset)


def parse_query(msg):
    """Returns a dict with id, flags, opcode, name, qtype, qclass; raises FormatError."""
    if len(msg) < 12:
        raise FormatError("short header")
    qid, flags, qdcount, _an, _ns, _ar = struct.unpack("!HHHHHH", msg[:12])
    if flags & 0x8000:
        raise FormatError("not a query")
    if qdcount != 1:
        return {"id": qid, "flags": flags, "opcode": (flags >> 11) & 0xF, "name": None,
                "qtype": None, "qclass": None, "question": b""}
    name, offset = decode_name(msg, 12)
    if offset + 4 > len(msg):
        raise FormatError("short question")
    qtype, qclass = struct.unpack("!HH", msg[offset:offset + 4])
    return {"id": qid, "flags": flags, "opcode": (flags >> 11) & 0xF, "name": name,
            "qtype": qtype, "qclass": qclass, "question": msg[12:offset + 4]}


def build_response(query, rcode, answers=(), ttl=5, limit=None):
    """answers: list of (qtype, address text). Returns the wire message, truncated to the header and
    question with TC set when it would exceed limit."""
    flags = 0x8000 | (query["flags"] & 0x7900) | 0x0400 | 0x0080 | (rcode & 0xF)
    question = query["question"]
    qdcount = 1 if question else 0
    records = bytearray()
    for rtype, text in answers:
        rdata = ipaddress.ip_address(text).packed
        records += struct.pack("!HHHIH", 0xC00C, rtype, CLASS_IN, ttl, len(rdata)) + rdata
    msg = struct.pack("!HHHHHH", query["id"], flags, qdcount, len(answers), 0, 0) + question + records
    if limit is not None and len(msg) > limit:
        flags |= 0x0200
        msg = struct.pack("!HHHHHH", query["id"], flags, qdcount, 0, 0, 0) + question
    return bytes(msg)


def is_truncated(msg):
    return len(msg) >= 4 and bool(msg[2] & 0x02)


def build_query(qid, name, qtype, recursion=True):
    flags = 0x0100 if recursion else 0
    return struct.pack("!HHHHHH", qid, flags, 1, 0, 0, 0) + encode_name(name) + struct.pack("!HH", qtype, CLASS_IN)


def parse_response(msg):
    """Returns a dict with id, rcode, truncated, answers [(type name, text)]; raises FormatError."""
    if len(msg) < 12:
        raise FormatError("short header")
    qid, flags, qdcount, ancount, _ns, _ar = struct.unpack("!HHHHHH", msg[:12])
    offset = 12
    for _ in range(qdcount):
        _name, offset = decode_name(msg, offset)
        offset += 4
    answers = []
    for _ in range(ancount):
        _name, offset = decode_name(msg, offset)
        if offset + 10 > len(msg):
            raise FormatError("short record")
        rtype, _rclass, _ttl, rdlen = struct.unpack("!HHIH", msg[offset:offset + 10])
        offset += 10
        rdata = msg[offset:offset + rdlen]
        if len(rdata) != rdlen:
            raise FormatError("short rdata")
        offset += rdlen
        if rtype in (TYPE_A, TYPE_AAAA):
            answers.append((type_name(rtype), str(ipaddress.ip_address(rdata))))
        else:
            answers.append((type_name(rtype), rdata.hex()))
    return {"id": qid, "rcode": RCODE_NAMES.get(flags & 0xF, str(flags & 0xF)),
            "truncated": bool(flags & 0x0200), "answers": answers}
