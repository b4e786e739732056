#!/usr/bin/python3
"""A minimal FTP server on 127.0.0.1 whose root lists N subdirectories (streamed, never held).

Usage: ftp_huge_listing_server.py N   -- prints "port <n>" once listening, serves one session.
CWD / is accepted, every other CWD refused (550), LIST of / goes over the active data connection.
"""
import socket
import sys

count = int(sys.argv[1])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("port", listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
reader = conn.makefile("rb")
conn.sendall(b"220 ready\r\n")
cwd = b"/"
port_target = None
while True:
    line = reader.readline()
    if not line:
        break
    verb, _, arg = line.strip().partition(b" ")
    verb = verb.upper()
    if verb == b"USER":
        conn.sendall(b"331 password\r\n")
    elif verb == b"PASS":
        conn.sendall(b"230 in\r\n")
    elif verb in (b"PWD", b"XPWD"):
        conn.sendall(b'257 "/"\r\n')
    elif verb == b"TYPE":
        conn.sendall(b"200 ok\r\n")
    elif verb == b"PORT":
        p = [int(x) for x in arg.split(b",")]
        port_target = ("%d.%d.%d.%d" % tuple(p[:4]), p[4] * 256 + p[5])
        conn.sendall(b"200 ok\r\n")
    elif verb in (b"CWD", b"XCWD"):
        if arg == b"/":
            cwd = b"/"
            conn.sendall(b"250 ok\r\n")
        else:
            cwd = None
            conn.sendall(b"550 no\r\n")
    elif verb == b"LIST":
        conn.sendall(b"150 here\r\n")
        data = socket.create_connection(port_target)
        if cwd == b"/":
            chunk = []
            for i in range(count):
                chunk.append(b"drwxr-xr-x 2 a b 0 Jan 1 12:00 d%07d\r\n" % i)
                if len(chunk) == 4096:
                    data.sendall(b"".join(chunk))
                    chunk = []
            chunk.append(b"-rw-r--r-- 1 a b 5 Jan 1 12:00 top.txt\r\n")
            data.sendall(b"".join(chunk))
        data.close()
        conn.sendall(b"226 done\r\n")
    elif verb == b"QUIT":
        conn.sendall(b"221 bye\r\n")
        break
    else:
        conn.sendall(b"502 no\r\n")
conn.close()
