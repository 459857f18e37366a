# What the parts of one task's container share: whether it is ending, whether the task let go,
# and the processes the runner waits for itself. Only state and its two updates live here, so that
# every part (the shells of each user, attach, the container's end) can read it without importing
# the others.
import threading


STOPPED = b"the task was stopped\n"
spawn_lock = threading.Lock()  # a start and the end's switch never interleave
ending = False                 # set under spawn_lock: nothing starts any more
released = False               # the task let go: exit once nothing of it runs
jobs_cond = threading.Condition()
jobs = set()                   # the processes this runner started and waits for itself
spare_pids = set()             # shells started ahead, waiting for a script: not the task's work


def begin_job(pid):
    with jobs_cond:
        jobs.add(pid)


def end_job(pid):
    with jobs_cond:
        jobs.discard(pid)
        jobs_cond.notify_all()
