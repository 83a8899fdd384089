/* Preloaded into a program under test: SIGUSR1 gets a handler that does
 * nothing, so the signal interrupts a blocking call with EINTR instead of
 * ending the process. No SA_RESTART: the call must see the interruption. */
#include <signal.h>
#include <string.h>

static void Ignore(int signal_number) { (void)signal_number; }

__attribute__((constructor)) static void InstallHandler(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = Ignore;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, NULL);
}
