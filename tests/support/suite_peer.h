// Peers for a whole test suite: started before its first test, stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include "peers.h"

namespace qztest {

// One work server. Tests log the same users in again while their earlier sessions may still
// be closing, so a second login replaces the first. Suite is the deriving fixture, so that
// every suite has a server of its own; Base is the fixture it builds on.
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

// A sync server and two demo work servers, as start_network has them; Suite and Base as above.
template <class Suite, class Base = ::testing::Test>
class SuiteNetwork : public Base {
  protected:
    static void SetUpTestSuite() { net = new Network(start_network()); }
    static void TearDownTestSuite() {
        delete net;
        net = nullptr;
    }
    static inline Network* net = nullptr;
};

}  // namespace qztest
