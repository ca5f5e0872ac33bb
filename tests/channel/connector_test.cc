/*
 * Drives a Connector by hand through its setup, its sends and the events of a fake client, with no
 * channel manager involved. Sends go down to FakeClient, which records the bytes; events fired on
 * the client come back up through the connector to RecordingChannelEvents. Both ways are gated: a
 * send needs a client, a channel key and the ready bit, a report needs an owner and the entered
 * mark. A Close that succeeds destroys the connector, so a test that closes it must put a new one
 * in connector_ before TearDown runs.
 */
#include "channel/connector.h"

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "tests/channel/fake_p2p_client.h"
#include "tests/channel/recording_channel_events.h"

namespace veq {
namespace {

using test::FakeClient;
using test::RecordingChannelEvents;

const uint8_t kData[] = {1, 2, 3, 4};

// A connector made by hand, as the channel manager would; it is destroyed by
// Close at the end.
class ConnectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!connector_->Close()) {  // never had a client: give it one to close
      connector_->AttachClient(&spare_);
      connector_->Close();
    }
  }

  Connector* connector_ = new Connector;
  // Members are initialized in declaration order, so connector_ must stay above client_, which
  // copies the pointer and goes on naming the first connector after a test replaces connector_.
  FakeClient client_{connector_, {}};  // reports to the connector
  FakeClient spare_{nullptr, {}};      // never reports
  RecordingChannelEvents events_;
};

TEST_F(ConnectorTest, ReadyOnlyWithClientKeyAndReadyBit) {
  EXPECT_FALSE(connector_->IsReady());
  EXPECT_EQ(connector_->GetChannelKey(), -1);
  connector_->SetReady();
  EXPECT_FALSE(connector_->IsReady());
  EXPECT_FALSE(connector_->Send(0, 0, kData, sizeof kData));
  ASSERT_TRUE(connector_->AttachClient(&client_));
  EXPECT_FALSE(connector_->IsReady());
  EXPECT_FALSE(connector_->Send(0, 0, kData, sizeof kData));
  EXPECT_TRUE(client_.sent().empty());
  // The key is the last of the three conditions; -1 above meant that none was set.
  connector_->SetChannelKey(3);
  EXPECT_TRUE(connector_->IsReady());
}

TEST_F(ConnectorTest, SendPassesDataToClient) {
  ASSERT_TRUE(connector_->AttachClient(&client_));
  connector_->SetChannelKey(0);
  connector_->SetReady();
  // Null data is refused even on a ready connector, and the single entry counted below shows that
  // it never reached the client.
  EXPECT_FALSE(connector_->Send(0, 0, nullptr, 4));
  EXPECT_TRUE(connector_->Send(7, 8, kData, sizeof kData));
  ASSERT_EQ(client_.sent().size(), 1u);
  EXPECT_EQ(client_.sent()[0], std::vector<uint8_t>(kData, kData + sizeof kData));
  // A client result of 0 counts as failure just as -1 does.
  client_.SetSendResult(0);
  EXPECT_FALSE(connector_->Send(0, 0, kData, sizeof kData));
  client_.SetSendResult(-1);
  EXPECT_FALSE(connector_->Send(0, 0, kData, sizeof kData));
}

TEST_F(ConnectorTest, SetOnceFieldsKeepFirstValue) {
  RecordingChannelEvents other;
  EXPECT_TRUE(connector_->SetOwner(&events_));
  EXPECT_FALSE(connector_->SetOwner(&other));
  EXPECT_TRUE(connector_->AttachClient(&client_));
  EXPECT_FALSE(connector_->AttachClient(&spare_));
  connector_->SetChannelKey(5);
  // Unlike SetOwner and AttachClient, this setter gives no sign of refusal, so only the getter
  // shows that 5 stayed.
  connector_->SetChannelKey(9);
  EXPECT_EQ(connector_->GetChannelKey(), 5);

  connector_->SetReady();
  EXPECT_TRUE(connector_->Send(0, 0, kData, sizeof kData));
  EXPECT_EQ(client_.sent().size(), 1u);
  EXPECT_TRUE(spare_.sent().empty());
  // Without the entered mark the owner would get no report and the count below would be 0.
  connector_->SetEntered(true);
  client_.FireConnected();
  EXPECT_EQ(events_.reports().size(), 1u);
  EXPECT_TRUE(other.reports().empty());
}

TEST_F(ConnectorTest, Texts) {
  EXPECT_EQ(connector_->GetPeer(), "");
  connector_->SetPeer("bob");
  EXPECT_EQ(connector_->GetPeer(), "bob");
  connector_->SetPeer(nullptr);
  EXPECT_EQ(connector_->GetPeer(), "");
  EXPECT_TRUE(connector_->SetInfo("carol", "chat", 1, 2, 3, 4));
  EXPECT_EQ(connector_->GetPeer(), "carol");
  EXPECT_EQ(connector_->GetHostChannel(), "chat");
  connector_->SetHostChannel(nullptr);
  EXPECT_EQ(connector_->GetHostChannel(), "");
  EXPECT_FALSE(connector_->Reserved3(1, 2, 3, 4, 5, 6));
}

TEST_F(ConnectorTest, CloseWithoutClientDestroysNothing) {
  EXPECT_FALSE(connector_->Close());
  // Writing and reading a field shows that the failed Close left the object alive.
  connector_->SetPeer("still here");
  EXPECT_EQ(connector_->GetPeer(), "still here");
  ASSERT_TRUE(connector_->AttachClient(&client_));
  EXPECT_TRUE(connector_->Close());
  EXPECT_EQ(client_.releaseCount(), 1);
  connector_ = new Connector;  // for TearDown
}

// The client's reports reach the owner only once the connector is complete
// and in the manager's table; OnRegistered still records the peer before.
TEST_F(ConnectorTest, ReportsWaitForOwnerAndTable) {
  FakeClient::Start start;
  start.peerUser = "bob";
  FakeClient client(connector_, start);
  ASSERT_TRUE(connector_->AttachClient(&client));
  connector_->SetPeer("someone");
  connector_->SetHostChannel("chat");

  // Neither owner nor entered mark is set yet, so both events go unreported, though the second
  // already replaces "someone" with "bob".
  client.FireData(kData, sizeof kData);
  client.FireRegistered(1, "S", "C", false);
  EXPECT_EQ(connector_->GetPeer(), "bob");
  connector_->SetOwner(&events_);
  client.FireConnected();
  connector_->OnPeerFeatures(3);
  EXPECT_TRUE(events_.reports().empty());

  // Entering replays nothing: the four earlier events stay dropped, and the five reports counted
  // below are those fired from here on.
  connector_->SetEntered(true);
  client.FireData(kData, sizeof kData);
  client.FireConnected();
  client.FireConnectFailed();
  client.FireRegistered(42, "SEED", "CHAN", true);
  connector_->OnPeerFeatures(2);
  const auto reports = events_.reports();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].what, "data");
  EXPECT_EQ(reports[0].length, 4);
  EXPECT_EQ(reports[0].data, std::vector<uint8_t>(kData, kData + sizeof kData));
  EXPECT_EQ(reports[0].connector, connector_);
  EXPECT_EQ(reports[0].peer, "bob");
  EXPECT_EQ(reports[0].hostChannel, "chat");
  EXPECT_EQ(reports[1].what, "state0");
  EXPECT_EQ(reports[1].length, 0);
  EXPECT_EQ(reports[2].what, "state1");
  EXPECT_EQ(reports[3].what, "registered");
  EXPECT_EQ(reports[3].storageId, 42);
  EXPECT_EQ(reports[3].seed, "SEED");
  EXPECT_EQ(reports[3].channelId, "CHAN");
  EXPECT_EQ(reports[3].peerPublic, 1);
  EXPECT_EQ(reports[4].what, "features");
  EXPECT_EQ(reports[4].features, 2u);
  EXPECT_EQ(reports[4].peer, "bob");
  EXPECT_EQ(reports[4].hostChannel, "chat");

  EXPECT_TRUE(connector_->Close());
  EXPECT_TRUE(client.released());
  // A released client refuses to fire, so the destroyed connector is not reached and the count
  // stays at 5.
  EXPECT_FALSE(client.FireConnected());
  EXPECT_EQ(events_.reports().size(), 5u);
  connector_ = new Connector;  // for TearDown
}

}  // namespace
}  // namespace veq
