// What the test process holds right now, read from /proc (Linux): open file
// descriptors, threads and resident memory, for checks that nothing is left
// behind.
#pragma once

namespace upcheck::test {

// Open descriptors, the one used to read the list not counted.
int OpenDescriptorCount();
int ThreadCount();
long ResidentBytes();

}  // namespace upcheck::test
