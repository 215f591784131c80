/* The signals that end a process (SIGINT, SIGTERM, SIGHUP) while the host has files on disk
   that are not results yet. While they are allowed, a signal removes the registered temporary
   files and then ends the process as it would have; while they are deferred, it waits. The
   host defers them while it puts outputs in place, and while it filters: the parallel runtime's
   threads, started then, inherit the deferral, so that every such signal reaches the main
   thread. */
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
