#!/usr/bin/python3
"""DNS for the sandbox's tests: an upstream server that answers A questions from a table, and a
client that asks one question.

  dns_peer.py serve ADDR NAME=A[,A...] ...   answers on ADDR port 53, UDP and TCP; other names
                                             get NXDOMAIN, other types an empty answer
  dns_peer.py ask SERVER NAME [--tcp]        prints the answer's A addresses, one a line
"""
import socket
import socketserver
import struct
import sys
import threading


def encode_name(name):
    out = b""
    for label in name.encode("latin-1").split(b"."):
        if label:
            out += bytes([len(label)]) + label
    return out + b"\0"


def question_of(packet):
    """(name bytes as on the wire, qtype, end offset) of the first question."""
    o = 12
    while packet[o] != 0:
        o += packet[o] + 1
    qtype = struct.unpack("!H", packet[o + 1:o + 3])[0]
    return packet[12:o + 1], qtype, o + 5


def wire_to_text(wire):
    labels, o = [], 0
    while wire[o] != 0:
        labels.append(wire[o + 1:o + 1 + wire[o]].decode("latin-1"))
        o += wire[o] + 1
    return ".".join(labels)


def answer(packet, table):
    wire, qtype, end = question_of(packet)
    addresses = table.get(wire_to_text(wire))
    flags = 0x8180 if addresses is not None else 0x8183
    records = b""
    count = 0
    if addresses and qtype == 1:
        for a in addresses:
            records += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(a)
            count += 1
    header = packet[:2] + struct.pack("!HHHHH", flags, 1, count, 0, 0)
    return header + packet[12:end] + records


def serve(address, table):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, 53))

    class tcp_handler(socketserver.BaseRequestHandler):
        def handle(self):
            length = struct.unpack("!H", self.request.recv(2))[0]
            packet = b""
            while len(packet) < length:
                packet += self.request.recv(length - len(packet))
            reply = answer(packet, table)
            self.request.sendall(struct.pack("!H", len(reply)) + reply)

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    tcp = socketserver.ThreadingTCPServer((address, 53), tcp_handler)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    while True:
        packet, peer = udp.recvfrom(4096)
        try:
            udp.sendto(answer(packet, table), peer)
        except (IndexError, struct.error):
            pass


def ask(server, name, tcp):
    query = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + encode_name(name) + b"\0\1\0\1"
    if tcp:
        s = socket.create_connection((server, 53), timeout=5)
        s.sendall(struct.pack("!H", len(query)) + query)
        data = b""
        while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        reply = data[2:]
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.sendto(query, (server, 53))
        reply = s.recv(4096)
    count = struct.unpack("!H", reply[6:8])[0]
    _, _, o = question_of(reply)
    for _ in range(count):
        if reply[o] & 0xC0 == 0xC0:
            o += 2
        else:
            while reply[o] != 0:
                o += reply[o] + 1
            o += 1
        rtype, _, _, rdlength = struct.unpack("!HHIH", reply[o:o + 10])
        o += 10
        if rtype == 1:
            print(socket.inet_ntoa(reply[o:o + 4]))
        o += rdlength


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        table = {}
        for entry in sys.argv[3:]:
            name, addresses = entry.split("=", 1)
            table[name] = addresses.split(",")
        serve(sys.argv[2], table)
    elif len(sys.argv) >= 4 and sys.argv[1] == "ask":
        ask(sys.argv[2], sys.argv[3], "--tcp" in sys.argv[4:])
    else:
        sys.exit(__doc__)
