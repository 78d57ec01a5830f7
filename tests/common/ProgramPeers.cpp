// The one PeerSet of a GoogleTest program and the environment that stops it
// after the program's tests. Linked only into programs that call
// ProgramPeers, so the environment is registered only there.
#include <gtest/gtest.h>

#include "common/Peers.h"

namespace upcheck::test {

namespace {

class TProgramPeersEnvironment : public ::testing::Environment {
public:
    void TearDown() override { ProgramPeers().StopAll(); }
};

const auto* const kProgramPeersEnvironment = ::testing::AddGlobalTestEnvironment(new TProgramPeersEnvironment);

}  // namespace

PeerSet& ProgramPeers() {
    static PeerSet peers;
    return peers;
}

}  // namespace upcheck::test
