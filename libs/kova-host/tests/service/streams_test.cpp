// Stream traffic from the holder's agent: the lease and epoch rules, the
// frame queue's full and closed cases, screen transactions, statistics and
// the start-up reports.
#include "agent_output.hpp"
#include "kova/v1/screen.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "service_fixture.hpp"

namespace kova_host::service {
namespace {

using testing::ServiceFixture;
using testing::TestAgent;
using kova_session::HostError;

// Statistics and screen headers travel as encoded bytes inside the agent's messages, so the tests
// have to encode them first.
std::vector<std::uint8_t> bytes_of(const kova_wire::Message& m) {
  const std::string s = m.encode(kova_wire::Profile::Strict);
  return {s.begin(), s.end()};
}

class Streams : public ServiceFixture {
 protected:
  // Every test starts with this agent holding the console, so lease() gives a current lease for
  // the output it sends.
  void SetUp() override { agent = holder(); }

  // A running video stream (no start waiting) whose frames go to a media
  // queue of four, and that queue's receiver; `ended` counts the session's
  // notices that the stream ended.
  kova_rt::mpsc::Receiver<kova_session::MediaInput> video(std::uint8_t id, std::uint32_t epoch = 3) {
    auto [tx, rx] = kova_rt::mpsc::channel<kova_session::MediaInput>(4);
    // The callback holds its own reference to the counter, so it can still count when the sink
    // outlives the code that made it.
    insert(id, epoch, std::make_shared<kova_session::FrameSink>(std::move(tx), [n = ended](auto) { ++*n; }));
    return std::move(rx);
  }
  // Tiles have no frame sink and no notice of the end. The sender itself is stored as the stream's
  // queue, and its capacity is the session's own constant.
  kova_rt::mpsc::Receiver<kova_session::TileTransaction> screen(std::uint8_t id, std::uint32_t epoch = 3) {
    auto [tx, rx] = kova_rt::mpsc::channel<kova_session::TileTransaction>(kova_session::kTileQueue);
    insert(id, epoch, std::move(tx));
    return std::move(rx);
  }
  // A stream lives in two places: the route in the agent's link, which its output passes through,
  // and the entry in the hub's table. Both are made from the same object so that id, epoch and
  // queue agree. The route has to be taken before the stream is moved into the table.
  template <class Q>
  void insert(std::uint8_t id, std::uint32_t epoch, Q queue) {
    DisplayStream s;
    s.id = id;
    s.epoch = epoch;
    // Differs from the stream ids used in the tests, so that a frame labelled with the wrong
    // number is noticed.
    s.request.frame_byte = 9;
    s.request.display = 2;
    s.cell = std::make_shared<kova_session::StreamCell>();
    s.queue = std::move(queue);
    agent.link->add_route(id, route_of(s));
    HubTestAccess::streams(*hub).insert_or_assign(id, std::move(s));
  }
  // Builds a frame that is accepted as it stands for a stream of epoch 3. The lease is read at the
  // time of the call, so a frame made before the console changes hands is stale afterwards. All
  // the flag bits are set to show which ones get through.
  msg::VideoFrame frame(std::uint8_t stream, std::uint32_t epoch = 3) {
    msg::VideoFrame f;
    f.stream = stream;
    f.start = epoch;
    f.lease = lease();
    f.flags = 0xFF;
    f.reference = 41;
    f.capture_us = 777;
    f.data = std::vector<std::uint8_t>{1, 2, 3};
    return f;
  }
  // Null once the stream has ended. The pointer leads into the hub's table and is good only until
  // that entry is erased.
  DisplayStream* entry(std::uint8_t id) {
    auto it = HubTestAccess::streams(*hub).find(id);
    return it == HubTestAccess::streams(*hub).end() ? nullptr : &it->second;
  }
  // The stream must still be routed through this agent's link, because the route is used without a
  // null check.
  std::uint32_t dropped(std::uint8_t id) { return agent.link->route(id)->dropped_frames; }

  TestAgent agent;
  std::shared_ptr<std::size_t> ended = std::make_shared<std::size_t>(0);
};

TEST_F(Streams, FullQueueAsksForKeyFramesAndStatisticsReportTheDrops) {
  auto rx = video(4);
  // Nine frames meet a queue of four: the first four fit and the other five are dropped, each with
  // its own request for a key frame.
  for (int i = 0; i < 4 + 5; ++i) route(agent.id, frame(4));
  EXPECT_EQ(drained<msg::RequestKeyFrame>(agent).size(), 5u);
  EXPECT_EQ(dropped(4), 5u);

  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  const auto* first = &std::get<kova_session::VideoFrameItem>(*item);
  EXPECT_EQ(first->stream, 9);  // the request's frame byte
  // The frame was sent with 0xFF, and only the low four bits are passed on.
  EXPECT_EQ(first->flags.bits, 0x0F);
  EXPECT_EQ(first->reference, 41u);
  EXPECT_EQ(first->epoch, 3u);
  EXPECT_EQ(first->payload, kova_rt::SharedSlice(std::vector<std::uint8_t>{1, 2, 3}));

  kova::v1::HostVideoPipeline stats;
  stats.set_service_dropped(123);  // the agent's own figure is replaced
  route(agent.id, msg::PipelineStats{4, 3, lease(), bytes_of(stats)});
  ASSERT_TRUE(entry(4)->latest_stats);
  // The five drops counted at the link replace the 123 that the agent sent. Reporting them also
  // sets the count back to zero, so the next report covers only later drops.
  EXPECT_EQ(entry(4)->latest_stats->second.service_dropped(), 5u);
  EXPECT_EQ(dropped(4), 0u);

  auto saturated = *agent.link->route(4);
  saturated.dropped_frames = 0xFFFFFFFF;
  agent.link->add_route(4, std::move(saturated));
  route(agent.id, frame(4));
  EXPECT_EQ(dropped(4), 0xFFFFFFFFu);
}

TEST_F(Streams, FramesThatFindNoLiveStreamAreDropped) {
  auto rx = video(4, 3);
  auto tiles = screen(5, 3);
  auto other = add_agent(testing::session_of(502));
  struct Case {
    const char* name;
    std::uint64_t agent;
    msg::VideoFrame frame;
    std::uint64_t stale;
  };
  auto stale_lease = frame(4);
  // The number before the current lease, as carried by output still under way when the lease
  // changed.
  stale_lease.lease = lease() - 1;
  // Only the first two cases count as stale, since the lease does not fit the link they arrive on.
  // The other three carry a good lease and are dropped without being counted. The counter adds up
  // over the cases, hence the difference taken below.
  for (const Case& c : {Case{"another agent", other.id, frame(4), 1}, Case{"stale lease", agent.id, stale_lease, 1},
                        Case{"older epoch", agent.id, frame(4, 2), 0}, Case{"unknown stream", agent.id, frame(7), 0},
                        Case{"screen stream", agent.id, frame(5), 0}}) {
    SCOPED_TRACE(c.name);
    const auto before = stale();
    route(c.agent, c.frame);
    EXPECT_EQ(stale() - before, c.stale);
    EXPECT_EQ(rx.size(), 0u);
    // A dropped frame of this kind triggers no key frame request and no stop, and both streams
    // stay in the table.
    EXPECT_TRUE(drain(agent).empty());
    EXPECT_NE(entry(4), nullptr);
    EXPECT_NE(entry(5), nullptr);
  }
}

TEST_F(Streams, ClosedQueueEndsTheStreamAtTheAgent) {
  {
    auto rx = video(4);
    auto tiles = screen(5);
  }  // the session stopped reading both
  // The receivers were destroyed with the block. Each stream is sent one more item, and putting it
  // into the closed queue is what ends the stream.
  route(agent.id, frame(4));
  msg::ScreenUpdate u;
  u.stream = 5;
  u.start = 3;
  u.lease = lease();
  route(agent.id, u);
  EXPECT_EQ(entry(4), nullptr);
  EXPECT_EQ(entry(5), nullptr);
  const auto stops = drained<msg::StopStream>(agent);
  // One stop for each stream, in the order in which their output was routed.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].stream, 4);
  EXPECT_EQ(stops[1].stream, 5);
}

TEST_F(Streams, ScreenTransactions) {
  auto rx = screen(5);
  kova::v1::ScreenUpdateHeader header;
  // Differs from the stream's epoch of 3 on purpose. The message's start is matched against the
  // stream, while the header's epoch is just handed through.
  header.set_epoch(12);
  msg::ScreenUpdate u;
  u.stream = 5;
  u.start = 3;
  u.lease = lease();
  u.reset = std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF};  // garbage: no reset
  u.header = bytes_of(header);
  u.tiles = {{1}, {2, 2}};
  u.charge = 99;
  route(agent.id, u);
  auto t = rx.try_recv();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->header.epoch(), 12u);
  // Reset and header are treated differently: bytes that do not decode as a reset count as none
  // and the tiles are still delivered, whereas a bad header loses the update.
  EXPECT_FALSE(t->reset);
  ASSERT_EQ(t->tiles.size(), 2u);
  EXPECT_EQ(*t->tiles[1], (std::vector<std::uint8_t>{2, 2}));
  // The message's charge comes out as the transaction's stamp.
  EXPECT_EQ(t->stamp, 99u);

  u.header = {0xFF, 0xFF};  // an undecodable header drops the whole update
  route(agent.id, u);
  EXPECT_EQ(rx.size(), 0u);

  // Empty bytes decode to a default header, so the updates are accepted again.
  u.header.clear();
  for (int i = 0; i < 17; ++i) route(agent.id, u);  // the 17th finds the queue full
  EXPECT_EQ(rx.size(), kova_session::kTileQueue);
  EXPECT_TRUE(drain(agent).empty());  // no key frame request for tiles
  // The count covers video frames. The update that found the queue full leaves no trace in it.
  EXPECT_EQ(dropped(5), 0u);
}

// When the console changes hands the restarted streams' output comes from
// the new holder's link under its lease and the new epoch; what the old
// holder still sends is stale, and so is the new holder's output of the
// epoch before.
TEST_F(Streams, OutputFollowsTheConsoleToTheNewHoldersLink) {
  // Must be on before the console changes, so that the running stream is carried over to the next
  // holder.
  hub->set_console_follow(true);
  auto rx = video(4);
  auto next = add_agent(testing::session_of(502));
  // Read before the console changes, because lease() gives the new holder's number afterwards.
  const auto old_lease = lease();
  observe(testing::session_of(502));
  // The old holder confirms that its lease has ended. After that the next agent holds the console
  // under a lease of its own.
  route(agent.id, msg::LeaseEnded{old_lease});
  ASSERT_NE(lease(), old_lease);
  // The route has moved: it is gone from the old link and stands at the new one, with the epoch
  // raised from 3 to 4.
  EXPECT_EQ(agent.link->route(4), nullptr);
  ASSERT_NE(next.link->route(4), nullptr);
  EXPECT_EQ(next.link->route(4)->epoch, 4u);

  auto late = frame(4);
  late.lease = old_lease;
  const auto before = stale();
  route(agent.id, late);
  EXPECT_EQ(stale() - before, 1u);
  // The lease is current here, so it is the epoch alone that gets this frame dropped.
  route(next.id, frame(4, 3));  // the epoch before the restart
  EXPECT_EQ(rx.size(), 0u);
  route(next.id, frame(4, 4));
  ASSERT_EQ(rx.size(), 1u);
  // It arrives in the queue that the session has had from the start, so the receiver survives the
  // change of holder.
  EXPECT_EQ(std::get<kova_session::VideoFrameItem>(*rx.try_recv()).epoch, 4u);
}

TEST(StreamReports, Conversion) {
  struct Case {
    std::int32_t codec, chroma;
    bool ok, info;
  };
  // Codecs 0 to 4 and chroma values 0 to 2 are accepted, their neighbours on both sides refused.
  // Codec 0 means a start without encoder information, and then the chroma is not looked at: 0
  // with 7 succeeds.
  for (const Case& c : {Case{0, 7, true, false}, Case{1, 0, true, true}, Case{4, 2, true, true},
                        Case{5, 1, false, false}, Case{-1, 1, false, false}, Case{2, 3, false, false},
                        Case{2, -1, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.codec << "/" << c.chroma);
    msg::StreamStarted m;
    m.codec = c.codec;
    m.chroma = c.chroma;
    const auto r = detail::started_report(m);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().display(), "invalid encoder output format");
    } else {
      // Two layers: the outer one tells whether the report was valid, the inner one whether it
      // carried information.
      EXPECT_EQ(r->has_value(), c.info);
    }
  }
  // The last flag marks a missing permission. It puts the permission's name before the text, and
  // without it the text stays as it is.
  EXPECT_EQ(detail::failed_report({1, 1, "no display", true}).error().display(), "host.permission.screen: no display");
  EXPECT_EQ(detail::failed_report({1, 1, "no display", false}).error().display(), "no display");
}

TEST_F(Streams, ReportsOfARunningStream) {
  auto rx = video(4);
  msg::StreamStarted started;
  started.stream = 4;
  started.start = 3;
  started.codec = 1;
  started.chroma = 1;
  started.bit_depth = 8;
  started.width = 1280;
  route(agent.id, started);  // first information of a running stream: kept
  ASSERT_TRUE(entry(4)->announced);
  EXPECT_EQ(entry(4)->announced->width, 1280u);

  // Another agent's report is not taken, even for a live stream and epoch.
  auto other = add_agent(testing::session_of(502));
  msg::StreamFailed failed{4, 3, "gone", false};
  route(other.id, failed);
  ASSERT_NE(entry(4), nullptr);
  EXPECT_FALSE(entry(4)->cell->end_reason());

  // A valid report without information leaves the stored announcement as it was, so the width
  // stays at 1280.
  msg::StreamStarted no_info = started;
  no_info.codec = 0;
  route(agent.id, no_info);
  EXPECT_EQ(entry(4)->announced->width, 1280u);

  started.width = 1920;  // same codec, chroma and depth: accepted
  route(agent.id, started);
  EXPECT_EQ(entry(4)->announced->width, 1920u);

  // Held by its own reference, since the table's entry is gone after the next report and the
  // reason for the end can then be read only from the cell.
  const auto cell = entry(4)->cell;
  // The depth goes from the announced 8 to 10. Unlike the change of width this ends the stream,
  // and the agent is told to stop.
  started.bit_depth = 10;
  route(agent.id, started);
  EXPECT_EQ(entry(4), nullptr);
  ASSERT_TRUE(cell->end_reason());
  EXPECT_EQ(cell->end_reason()->display(), "restarted capture differs from its announcement");
  ASSERT_EQ(drained<msg::StopStream>(agent).size(), 1u);
  // Closed instead of empty: no frame was queued, and the sender went away with the stream.
  EXPECT_EQ(rx.try_recv().error(), kova_rt::RecvError::Closed);
  EXPECT_EQ(*ended, 1u);  // the session was told
}

TEST_F(Streams, AFailureEndsARunningStreamWithItsText) {
  auto rx = video(4);
  // Taken while the stream is alive, because the failure below removes its entry.
  const auto cell = entry(4)->cell;
  route(agent.id, msg::StreamFailed{4, 2, "old epoch", false});  // another epoch: dropped
  ASSERT_NE(entry(4), nullptr);
  // The epoch fits this time, so the stream ends. The set flag puts the permission's name before
  // the agent's text in the reason that the cell keeps.
  route(agent.id, msg::StreamFailed{4, 3, "display gone", true});
  EXPECT_EQ(entry(4), nullptr);
  EXPECT_EQ(cell->end_reason()->display(), "host.permission.screen: display gone");
  EXPECT_EQ(drained<msg::StopStream>(agent).size(), 1u);
}

}  // namespace
}  // namespace kova_host::service
