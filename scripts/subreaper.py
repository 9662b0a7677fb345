#!/usr/bin/env python3
"""Runs a command as the subreaper of everything it starts.

Wine starts a program through a double fork: the Windows lane's test
programs are orphans, reaped by the system, and their CPU time would be
missing from the test command's table (which counts a stage's finished
children). Run through this, they are reaped here instead, and their time
counts among this process's children as the lane's own processes' does.

A signal to the command's process group reaches the command: this process
ignores INT, TERM and HUP, waits for the command to end (after its own
stop), reaps what has ended by then and exits as the command did. Where
the system has no subreapers, the command runs in its place.
"""
import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def exit_code(status):
    code = os.waitstatus_to_exitcode(status)
    return code if code >= 0 else 128 - code


def main(argv):
    if len(argv) < 2:
        print("usage: subreaper.py COMMAND [ARGUMENTS...]", file=sys.stderr)
        return 2
    try:
        subreaper = ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        subreaper = False
    if not subreaper:
        os.execvp(argv[1], argv[1:])
    stops = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    for stop in stops:
        signal.signal(stop, signal.SIG_IGN)
    try:
        # The command starts with the dispositions a shell would give it
        # (Python ignores SIGPIPE and SIGXFSZ for itself).
        command = os.posix_spawnp(argv[1], argv[1:], os.environ,
                                  setsigdef=stops + (signal.SIGPIPE, signal.SIGXFSZ))
    except OSError as error:
        print(f"subreaper.py: cannot run {argv[1]}: {error.strerror}", file=sys.stderr)
        return 127
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == command:
            break
    # What has ended since; anything still running goes on as an orphan.
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    return exit_code(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
