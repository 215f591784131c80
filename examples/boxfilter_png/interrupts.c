#define _XOPEN_SOURCE 700 /* sigaction, pthread_sigmask */
#include "interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

/* At most the PNG and the raw file are pending at once. */
static const char *volatile pending[2];

static void ending_signals(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
}

static void on_ending_signal(int sig) {
  size_t i;
  for (i = 0; i < sizeof pending / sizeof pending[0]; ++i)
    if (pending[i] != NULL) unlink(pending[i]);
  /* The handler was reset to the default on entry: once this returns, the signal raised here
     (blocked until then) ends the process the usual way. */
  raise(sig);
}

void interrupts_init(void) {
  struct sigaction action;
  sigset_t set;
  ending_signals(&set);
  action.sa_handler = on_ending_signal;
  action.sa_mask = set;
  action.sa_flags = SA_RESETHAND;
  interrupts_defer();
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
}

void interrupts_defer(void) {
  sigset_t set;
  ending_signals(&set);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
}

void interrupts_allow(void) {
  sigset_t set;
  ending_signals(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, NULL);
}

void interrupts_hold(sigset_t *saved) {
  sigset_t set;
  ending_signals(&set);
  pthread_sigmask(SIG_BLOCK, &set, saved);
}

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
