"""The protocol-buffer wire format as the fake meta nodes of the benchmarks
write their snapshots: varints, number fields and length-delimited fields."""


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def num(field, v):
    return varint(field << 3) + varint(v)


def blob(field, b):
    return varint((field << 3) | 2) + varint(len(b)) + b
