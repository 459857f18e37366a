# The runner's start: run as "python3 -I <the runner's zip>", which puts the zip itself (and
# nothing a task can write) first on the module path.
from velk_runner import protocol

protocol.main()
