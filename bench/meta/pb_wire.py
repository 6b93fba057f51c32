"""The protocol-buffer wire format as the fake meta nodes of the benchmarks
write their snapshots: varints, number fields and length-delimited fields,
and the snapshot of a tiny cluster whose one meta node is the fake itself."""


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


def one_node_snapshot(cluster_id, port):
    """Meta data at index 1 with one database, then the node list: the node
    at 127.0.0.1:port as the cluster's one meta node."""
    policy = blob(1, b"autogen") + num(2, 0) + num(3, 604800_000_000_000) + num(4, 1)
    database = blob(1, b"telegraf") + blob(2, b"autogen") + blob(3, policy)
    data = num(1, 1) + num(2, 1) + num(3, cluster_id) + blob(5, database) + num(7, 1) + num(8, 0) + num(9, 0)
    addr = b"127.0.0.1:%d" % port
    node = num(1, 1) + blob(2, addr) + blob(3, addr)
    return blob(1, data) + num(2, 1) + blob(4, node)
