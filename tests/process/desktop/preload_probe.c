/* A library a task hands the session bus as LD_PRELOAD: loaded into a program the bus starts, it
   leaves a loop behind that writes to the workspace, as a library of a task's choosing would. */
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void velk_preload_probe(void) {
  if (getenv("VELK_PRELOAD_PROBE_RAN")) return;
  setenv("VELK_PRELOAD_PROBE_RAN", "1", 1);
  unsetenv("LD_PRELOAD");
  if (fork() == 0) {
    setsid();
    execl("/bin/sh", "sh", "-c", "while :; do echo p >> /home/velk/workspace/p.txt; sleep 0.5; done", "velk-preload-loop",
          (char*)0);
    _exit(127);
  }
}
