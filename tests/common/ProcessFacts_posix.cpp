/*
 * Counts directory entries under /proc/self for descriptors and threads, and computes resident
 * memory from the page count in statm.
 */
#include "common/ProcessFacts.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace upcheck::test {

namespace {

// Entries of a /proc folder, "." and ".." left out.
int CountEntries(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

// Takes off the descriptor that opendir itself holds while the folder is listed.
int OpenDescriptorCount() { return CountEntries("/proc/self/fd") - 1; }

int ThreadCount() { return CountEntries("/proc/self/task"); }

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts in pages; if it cannot be read, resident stays 0 and so does the result.
    return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace upcheck::test
