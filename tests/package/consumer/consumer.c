/* A program built against the installed library: it asks for the report's
 * size, runs the test again into a buffer of that size (with room to spare,
 * as the header advises) and prints the JSON report. Exit status: 0
 * reachable, 1 not reachable, 3 when the entry broke its own contract. */
#include <upcheck/upcheck.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    size_t required = 0;
    int status = -1;
    bool reachable = TestUpdateServerReport(NULL, 0, &required, &status);
    if (status != UPCHECK_REPORT_BUFFER_TOO_SMALL || required < 2) {
        fprintf(stderr, "size query: status %d, required %zu\n", status, required);
        return 3;
    }
    const size_t size = required + 1024;
    char* buffer = malloc(size);
    if (buffer == NULL) return 3;
    status = -1;
    reachable = TestUpdateServerReport(buffer, size, &required, &status);
    if (status != UPCHECK_REPORT_OK || required != strlen(buffer) + 1) {
        fprintf(stderr, "report: status %d, required %zu, length %zu\n", status, required, strlen(buffer));
        free(buffer);
        return 3;
    }
    /* The plain entry gives the same answer. */
    if (TestUpdateServer() != reachable) {
        fprintf(stderr, "TestUpdateServer disagrees with the report\n");
        free(buffer);
        return 3;
    }
    puts(buffer);
    free(buffer);
    return reachable ? 0 : 1;
}
