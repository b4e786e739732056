#!/usr/bin/python3
"""A real FTP server for the tests: pyftpdlib on 127.0.0.1.

Usage: pyftpd_server.py ROOT USER PASSWORD [--no-anonymous] [--passive-ports FIRST-LAST] [--address A]
Listens on a free port (of 127.0.0.1, or of A), prints "PORT <n>" on stdout once it listens, then serves until it is
terminated. Anonymous (when allowed) and USER both get read-only access to ROOT. Started as root,
it first becomes "nobody" so that file permissions apply to what it serves.
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, user, password = sys.argv[1:4]
    options = sys.argv[4:]
    anonymous = "--no-anonymous" not in options
    address = options[options.index("--address") + 1] if "--address" in options[:-1] else "127.0.0.1"
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    if anonymous:
        authorizer.add_anonymous(root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "pyftpdlib test server ready."
    handler.auth_failed_timeout = 0.1
    if "--passive-ports" in options:
        first, last = options[options.index("--passive-ports") + 1].split("-")
        handler.passive_ports = range(int(first), int(last) + 1)
    server = FTPServer((address, 0), handler)
    if os.getuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    port = server.socket.getsockname()[1]
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
