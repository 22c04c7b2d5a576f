"""A small blocking JSON-lines client for the harness's own, untimed requests."""

import json
import socket


class LineClient:
    def __init__(self, address: str):
        if address.startswith("unix:"):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(address[len("unix:"):])
        else:
            host, port = address.rsplit(":", 1)
            family = socket.AF_INET6 if host.startswith("[") else socket.AF_INET
            self.sock = socket.socket(family, socket.SOCK_STREAM)
            self.sock.connect((host.strip("[]"), int(port)))
        self.sock.settimeout(120)
        self.reader = self.sock.makefile("rb")

    def request(self, document):
        self.sock.sendall(json.dumps(document).encode() + b"\n")
        line = self.reader.readline()
        if not line:
            raise ConnectionError("the server closed the connection")
        return json.loads(line)

    def close(self):
        self.reader.close()
        self.sock.close()
