#define _GNU_SOURCE /* SIGSTKFLT, SIGPWR, SIGRTMIN */
#include "interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

/* At most the PNG and the raw file are pending at once. */
static const char *volatile pending[2];

/* The fixed signals whose default action ends the process, other than those a fault of the
   program itself raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS), which
   keep their default action so that a crash is reported as one. */
static const int fixed_signals[] = {
    SIGHUP,  SIGINT,    SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE,  SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU,   SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

/* The signals the handler has taken over: not those ignored when the host started. */
static sigset_t handled;

static void on_ending_signal(int sig) {
  size_t i;
  for (i = 0; i < sizeof pending / sizeof pending[0]; ++i)
    if (pending[i] != NULL) unlink(pending[i]);
  /* The handler was reset to the default on entry: once this returns, the signal raised here
     (blocked until then) ends the process the usual way. */
  raise(sig);
}

/* Takes over `sig` unless it is ignored. */
static void take_over(int sig, const struct sigaction *action) {
  struct sigaction old;
  if (sigaction(sig, NULL, &old) != 0 || old.sa_handler == SIG_IGN) return;
  if (sigaction(sig, action, NULL) == 0) sigaddset(&handled, sig);
}

void interrupts_init(void) {
  struct sigaction action;
  sigset_t all;
  size_t i;
  int sig;
  /* A write beyond the file size limit fails with EFBIG instead of killing the host. */
  signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&handled);
  /* Every candidate is deferred while the handler runs, so that a second signal waits until
     the files are gone and the first one has ended the process. */
  sigemptyset(&all);
  for (i = 0; i < sizeof fixed_signals / sizeof fixed_signals[0]; ++i)
    sigaddset(&all, fixed_signals[i]);
  for (sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&all, sig);
  action.sa_handler = on_ending_signal;
  action.sa_mask = all;
  action.sa_flags = SA_RESETHAND;
  for (i = 0; i < sizeof fixed_signals / sizeof fixed_signals[0]; ++i)
    take_over(fixed_signals[i], &action);
  for (sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take_over(sig, &action);
  interrupts_defer();
}

void interrupts_defer(void) { pthread_sigmask(SIG_BLOCK, &handled, NULL); }

void interrupts_allow(void) { pthread_sigmask(SIG_UNBLOCK, &handled, NULL); }

void interrupts_hold(sigset_t *saved) { pthread_sigmask(SIG_BLOCK, &handled, saved); }

void interrupts_restore(const sigset_t *saved) { pthread_sigmask(SIG_SETMASK, saved, NULL); }

void interrupts_remove_on_signal(const char *path) {
  size_t i;
  for (i = 0; i < sizeof pending / sizeof pending[0]; ++i) {
    if (pending[i] == NULL) {
      pending[i] = path;
      return;
    }
  }
}

void interrupts_forget(const char *path) {
  size_t i;
  for (i = 0; i < sizeof pending / sizeof pending[0]; ++i)
    if (pending[i] == path) pending[i] = NULL;
}
