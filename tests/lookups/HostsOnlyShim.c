/* Preloaded into every test program, in front of libnss_wrapper.so
 * (LD_PRELOAD="<this> libnss_wrapper.so", tests/lookups/CMakeLists.txt):
 * getaddrinfo answers a host name from the hosts file that $NSS_WRAPPER_HOSTS
 * names, and nothing else. A name the file does not list fails at once with
 * EAI_NONAME, as an unknown name does, without any name server asked.
 *
 * nss_wrapper answers the other lookups (gethostbyname and its kin,
 * gethostbyaddr, getnameinfo) from that file alone, but its getaddrinfo hands
 * a name that the file lacks on to the C library's getaddrinfo, which asks
 * the DNS: this shim stands in front of it for that one call.
 *
 * The names of a line match without regard to letter case (a trailing dot
 * of the name asked is ignored); every line that lists the name adds its
 * address, in the file's order and of the family asked for, so a name can be
 * given several addresses. An address literal (IPv4 in any form the C library
 * reads, IPv6 with or without a scope) is the C library's numeric answer; a
 * null name goes on to the next getaddrinfo. Without $NSS_WRAPPER_HOSTS the
 * shim passes every call on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static getaddrinfo_fn Bind(getaddrinfo_fn* slot, void* handle) {
    getaddrinfo_fn found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (found == NULL) {
        found = (getaddrinfo_fn)dlsym(handle, "getaddrinfo");
        __atomic_store_n(slot, found, __ATOMIC_RELEASE);
    }
    return found;
}

/* The next getaddrinfo in the search order (nss_wrapper's, a sanitizer's, or
 * the C library's). */
static getaddrinfo_fn NextGetaddrinfo(void) {
    static getaddrinfo_fn next;
    return Bind(&next, RTLD_NEXT);
}

/* The C library's own, for address literals: with AI_NUMERICHOST it never
 * asks a name server. */
static getaddrinfo_fn LibcGetaddrinfo(void) {
    static getaddrinfo_fn libc;
    if (__atomic_load_n(&libc, __ATOMIC_ACQUIRE) != NULL) return libc;
    void* handle = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    getaddrinfo_fn found = handle != NULL ? Bind(&libc, handle) : NULL;
    return found != NULL ? found : NextGetaddrinfo();
}

static int SameName(const char* listed, const char* asked) {
    size_t length = strlen(asked);
    if (length > 1 && asked[length - 1] == '.') --length;
    return strlen(listed) == length && strncasecmp(listed, asked, length) == 0;
}

/* Appends the entries of one address of the file (for the socket types and
 * the service asked) at *tail. An address that the hints leave out (another
 * family, or one that AI_ADDRCONFIG drops) adds nothing. */
static int AppendAddress(const char* address, const char* service, const struct addrinfo* hints,
                         struct addrinfo*** tail) {
    struct addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    numeric.ai_flags &= ~AI_CANONNAME;
    struct addrinfo* found = NULL;
    const int rc = LibcGetaddrinfo()(address, service, &numeric, &found);
    if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_FAMILY || rc == EAI_NODATA) return 0;
    if (rc != 0) return rc;
    for (struct addrinfo* entry = found; entry != NULL; entry = entry->ai_next) entry->ai_flags = hints->ai_flags;
    **tail = found;
    while (**tail != NULL) *tail = &(**tail)->ai_next;
    return 0;
}

/* The answer for a name from the hosts file. */
static int LookUpInFile(const char* path, const char* node, const char* service, const struct addrinfo* hints,
                        struct addrinfo** res) {
    FILE* file = fopen(path, "re");
    if (file == NULL) return EAI_SYSTEM;
    const int family = hints->ai_family;
    struct addrinfo* list = NULL;
    struct addrinfo** tail = &list;
    char* canonical = NULL;
    int rc = 0;
    char line[1024];
    while (rc == 0 && fgets(line, sizeof line, file) != NULL) {
        char* comment = strchr(line, '#');
        if (comment != NULL) *comment = '\0';
        char* cursor = NULL;
        const char* address = strtok_r(line, " \t\r\n", &cursor);
        if (address == NULL) continue;
        const char* first = NULL;
        int listed = 0;
        for (const char* name = strtok_r(NULL, " \t\r\n", &cursor); name != NULL;
             name = strtok_r(NULL, " \t\r\n", &cursor)) {
            if (first == NULL) first = name;
            if (SameName(name, node)) listed = 1;
        }
        if (!listed) continue;
        const int lineFamily = strchr(address, ':') != NULL ? AF_INET6 : AF_INET;
        if (family != AF_UNSPEC && family != lineFamily) continue;
        rc = AppendAddress(address, service, hints, &tail);
        if (rc == 0 && list != NULL && canonical == NULL) canonical = strdup(first);
    }
    fclose(file);
    if (rc == 0 && list == NULL) rc = EAI_NONAME;
    if (rc == 0 && (hints->ai_flags & AI_CANONNAME) && canonical != NULL) {
        list->ai_canonname = canonical;
        canonical = NULL;
    }
    free(canonical);
    if (rc != 0) {
        if (list != NULL) freeaddrinfo(list);
        return rc;
    }
    *res = list;
    return 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    const char* hosts = getenv("NSS_WRAPPER_HOSTS");
    if (node == NULL || hosts == NULL || hosts[0] == '\0') return NextGetaddrinfo()(node, service, hints, res);
    /* An address literal: the C library's answer, without nss_wrapper (which
     * would look the text up in its file first, and keep that file open). The
     * hints the C library takes for none. */
    struct addrinfo asked = {0};
    if (hints != NULL) {
        asked = *hints;
    } else {
        asked.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    }
    struct addrinfo numeric = asked;
    numeric.ai_flags |= AI_NUMERICHOST;
    struct addrinfo* literal = NULL;
    const int rc = LibcGetaddrinfo()(node, service, &numeric, &literal);
    if (rc == 0) {
        for (struct addrinfo* entry = literal; entry != NULL; entry = entry->ai_next) entry->ai_flags = asked.ai_flags;
        *res = literal;
        return 0;
    }
    if (rc != EAI_NONAME || (asked.ai_flags & AI_NUMERICHOST)) return rc;
    return LookUpInFile(hosts, node, service, &asked, res);
}
