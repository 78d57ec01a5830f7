/* Preloaded into a host program (LD_PRELOAD): getaddrinfo for the one name
 * in $UPCHECK_SLOW_NAME sleeps $UPCHECK_SLOW_MS milliseconds and then fails
 * as an unknown name, the way a hanging DNS server holds a lookup; every other
 * name goes to the real resolver. When the slow lookup returns, the shim
 * writes "slow lookup returned" to standard error, so a test can see that the
 * lookup thread outlived whatever the host did meanwhile. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    const char* slow = getenv("UPCHECK_SLOW_NAME");
    if (node != NULL && slow != NULL && strcmp(node, slow) == 0) {
        const char* ms = getenv("UPCHECK_SLOW_MS");
        const long wait = ms ? atol(ms) : 3500;
        struct timespec pause = {wait / 1000, (wait % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
        static const char line[] = "slow lookup returned\n";
        (void)!write(STDERR_FILENO, line, sizeof line - 1);
        return EAI_NONAME;
    }
    getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return real ? real(node, service, hints, res) : EAI_FAIL;
}
