#!/usr/bin/python3
"""The plain FTP walk the FTP bench compares with: Python's ftplib, active mode, one CWD and one LIST
per directory, breadth-first, as the console's FTP indexer walks a site.

Usage: ftp_plain_walk.py HOST PORT USER PASSWORD
Prints every file as its path below the root ("top000/sub000/file 000.dat"), one a line.
"""
import ftplib
import sys


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=60)
    ftp.login(user, password)
    ftp.set_pasv(False)
    out = sys.stdout
    queue = [""]
    while queue:
        directory = queue.pop(0)
        ftp.cwd("/" + directory)
        lines = []
        ftp.retrlines("LIST", lines.append)
        for line in lines:
            # "drwxr-xr-x   2 owner group 4096 Dec 25 21:00 name with blanks"
            fields = line.split(None, 8)
            if len(fields) < 9 or fields[8] in (".", ".."):
                continue
            path = directory + fields[8]
            if line.startswith("d"):
                queue.append(path + "/")
            else:
                out.write(path + "\n")
    ftp.quit()


if __name__ == "__main__":
    main()
