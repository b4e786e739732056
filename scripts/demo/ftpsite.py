#!/usr/bin/python3
"""The demo LAN's FTP site: pyftpdlib serving ROOT read-only to anonymous users.

Usage: ftpsite.py ADDRESS PORT ROOT
Runs in the FTP site's own network namespace of the demo; ends on SIGTERM or SIGINT.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    address, port, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "Moravel demo FTP site ready."
    handler.encoding = "utf8"
    server = FTPServer((address, port), handler)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
