// One work server for a whole test suite: started before its first test, stopped after its
// last. Tests log the same users in again while their earlier sessions may still be closing,
// so a second login replaces the first.
#pragma once

#include <gtest/gtest.h>

#include "peers.h"

namespace qztest {

// Suite is the deriving fixture, so that every suite has a server of its own; Base is the
// fixture it builds on.
template <class Suite, class Base = ::testing::Test>
class SuitePeer : public Base {
  protected:
    static void SetUpTestSuite() {
        PeerOptions o;
        o.run_args = {"--second-login", "replace"};
        peer = Peer::start(o).release();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(peer->stop(), 0);
        delete peer;
        peer = nullptr;
    }
    static inline Peer* peer = nullptr;
};

}  // namespace qztest
