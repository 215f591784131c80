/* The signals that end a process while the host has files on disk that are not results yet:
   every catchable signal whose default action terminates it and that comes from outside the
   program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM,
   SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals). While they are allowed,
   such a signal removes the registered temporary files and then ends the process with that
   signal's default action, so that the exit status says what happened; while they are
   deferred, it waits. A signal ignored when the host starts (nohup, a background job) stays
   ignored. The host defers them while it puts outputs in place, and while it filters: the
   parallel runtime's threads, started then, inherit the deferral, so that every such signal
   reaches the main thread.
   SIGXFSZ is ignored: a write beyond the file size limit (ulimit -f) then fails with EFBIG,
   which the host reports like any other write error, removing its temporary files. */
#ifndef BOXFILTER_PNG_INTERRUPTS_H
#define BOXFILTER_PNG_INTERRUPTS_H

#include <signal.h>

/* Installs the handler and defers the signals; call first, before any thread exists. */
void interrupts_init(void);
void interrupts_defer(void);
void interrupts_allow(void);

/* Defers the signals for a short section, keeping the previous mask in *saved, and restores
   it: a file created inside is registered before any signal can come. */
void interrupts_hold(sigset_t *saved);
void interrupts_restore(const sigset_t *saved);

/* A temporary file the handler removes, until it is forgotten (before its path is freed). */
void interrupts_remove_on_signal(const char *path);
void interrupts_forget(const char *path);

#endif
