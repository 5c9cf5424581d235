"""A service process that takes its dispatcher channel from the manager, reports running, and then
never answers a control: for the manager's time-out (1053). Ends on its own after a minute."""

import os
import socket
import time

channel = socket.socket(fileno=int(os.environ["TALVON_SCM_CHANNEL"].split(":")[0]))
channel.sendall(b"DISPATCH\n")
channel.makefile("rb").readline()
# STATUS answered-control type state accepted exit service-exit check-point wait-hint
channel.sendall(b"STATUS 0 16 4 1 0 0 0 0\n")
time.sleep(60)
