/* Preloaded into a host program (LD_PRELOAD): getaddrinfo for the name in
 * $UPCHECK_SLOW_NAME (or, when it starts with "*.", for every name ending in
 * the rest of it, so that a test can have many names hang) sleeps
 * $UPCHECK_SLOW_MS milliseconds and then fails as an unknown name, the way a
 * hanging DNS server holds a lookup; every other name goes to the real
 * resolver. When a slow lookup returns, the shim writes "slow lookup
 * returned" to standard error, so a test can see that the lookup thread
 * outlived whatever the host did meanwhile. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static int IsSlow(const char* node, const char* slow) {
    if (node == NULL || slow == NULL) return 0;
    if (strncmp(slow, "*.", 2) != 0) return strcmp(node, slow) == 0;
    const size_t nodeLength = strlen(node), suffixLength = strlen(slow + 1);
    return nodeLength > suffixLength && strcmp(node + nodeLength - suffixLength, slow + 1) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    if (IsSlow(node, getenv("UPCHECK_SLOW_NAME"))) {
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
