# VELK command runner: the sandbox end of the command channel.
#
# Greets with "VELK-RUNNER 1", then reads requests "REQ <id> <user> <timeout> <len>\n<script>" on
# standard input and answers each with "RES <id> <exit> <timed out> <out len> <err len>\n" followed
# by the two outputs on standard output. A request may carry a sixth number, the length of a block
# of variables that follows the script ("NAME\0value\0" each): values that must never stand in the
# script's text (an access token) reach the script's environment this way. A seventh word names
# the confinement of a script of a user other than root ("command" when missing, or "desktop").
#
# Scripts of another user than the runner's own go to a runner of that user, started once with
# setpriv and then kept ("--as-user"): each script then starts with a single exec of the shell,
# not an exec of setpriv before it. That runner cannot be looked into or traced by the user's own
# programs (it is not dumpable), and only answers to the requests it was given are passed on.
# Every script runs as its own "/bin/sh -s" in a process group of its own, as the requested user,
# with an environment built from scratch (a script whose first line is "#!/bin/bash" runs as
# "/bin/bash -s" instead); a script that outlives its time limit loses its whole
# process group. Such shells are started ahead per user and wait for the next scripts. Answers
# come back as scripts finish.
#
# A script of a user other than root runs with no-new-privileges and the seccomp filter of its
# confinement, which the sandbox's confine program (CONFINE) applies after the switch to the user:
# the user's runner is started through it, so every script it starts inherits both; a script
# started one by one goes through it itself. Without them such a script does not run.
#
# "--container <id>" makes the runner of one task's container. It starts every command of the task
# itself (no runner of another user; its shells started ahead are its own children and not the
# task's work) and is the subreaper of all it starts: whatever a command does to get away (a new session, a double fork, a cleared
# environment), it stays a descendant of this runner, and its orphans become this runner's
# children. Besides requests it takes "END <id>" (kill everything below it, in rounds until
# nothing is left or the time is up, answer "ended <n> left <m>" as the output of request <id>, and
# exit) and "FREE" (its task let go: exit as soon as nothing of the task runs). When its input ends
# it ends its processes first. Programs that the host starts in the container come through a Unix
# socket of root's (CONTAINERS/<id>): "runner --attach <id> <user> <confinement> -- <argv>" hands
# its standard input, output and error over, the container's runner starts the program with them
# and the attach ends with the program's exit code; when the attach goes away, the program's
# process group is killed.
#
# The modules point one way: base, then jobs, wire, session and git_binds, then users, attach,
# git_guard, git_stage and containers, and protocol on top (a check of the build holds this).
