# Synthetic sample for the torvelund test suite: a reverse shell. It exits at once.
import sys
sys.exit(0)
import socket, os, pty
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
os.dup2(s.fileno(), 0)
pty.spawn('/bin/sh')
