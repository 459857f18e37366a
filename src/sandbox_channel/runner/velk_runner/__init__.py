# VELK's command runner, the sandbox end of the command channel (see protocol).
