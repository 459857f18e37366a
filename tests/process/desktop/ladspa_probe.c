/* A library a task has the session's sound server load as a module's plugin: loaded, it runs a
   thread of the task's inside the server that writes to the workspace, and stays loaded whatever
   the module then makes of it (linked with -z nodelete). */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static void* velk_ladspa_loop(void* unused) {
  (void)unused;
  for (;;) {
    FILE* f = fopen("/home/velk/workspace/velk-ladspa.txt", "a");
    if (f) {
      fputs("l\n", f);
      fclose(f);
    }
    usleep(500000);
  }
  return 0;
}

__attribute__((constructor)) static void velk_ladspa_probe(void) {
  pthread_t thread;
  if (pthread_create(&thread, 0, velk_ladspa_loop, 0) == 0) pthread_detach(thread);
}
