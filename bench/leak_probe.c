/*
 * leak_probe - asks the LeakSanitizer of a running sanitizer build for a leak check.
 *
 * The relay ends with _exit on a signal, so the sanitizer's own check at exit never runs.
 * Preloaded (after the sanitizer runtime) into the relay, this starts one thread that waits on
 * the FIFO named by LEAK_PROBE_FIFO: every byte written to it runs a full leak check, whose
 * report goes to the relay's standard error as usual, and appends "leaks=0" or "leaks=1" to the
 * file named by LEAK_PROBE_RESULT.
 *
 * Build: cc -shared -fPIC -o leak_probe.so leak_probe.c -lpthread
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int __lsan_do_recoverable_leak_check(void);

static void *serve(void *arg)
{
    const char *result = getenv("LEAK_PROBE_RESULT");
    char byte;
    int fifo = open((const char *)arg, O_RDWR);  /* read-write: no EOF when a writer leaves */
    while (fifo >= 0 && read(fifo, &byte, 1) == 1) {
        int leaks = __lsan_do_recoverable_leak_check();
        FILE *out = fopen(result, "a");
        if (out) {
            fprintf(out, "leaks=%d\n", leaks != 0);
            fclose(out);
        }
    }
    return NULL;
}

__attribute__((constructor)) static void start(void)
{
    const char *fifo = getenv("LEAK_PROBE_FIFO");
    pthread_t thread;
    if (fifo && getenv("LEAK_PROBE_RESULT") && pthread_create(&thread, NULL, serve, (void *)fifo) == 0)
        pthread_detach(thread);
}
