/*
 * Feeds session activities to run_activity_task and checks what comes out: audit records, events
 * to hub clients and commands back to the session. ActivityHarness lists a session, queues the
 * activities, closes the queue and blocks until the task returns, so the tests read finished
 * results without waiting. The audit log, the listing and the hub are shared between harness and
 * task, which is how the results stay readable afterwards. The log line test needs none of this
 * and renders log_fields directly.
 */
#include <gtest/gtest.h>

#include "kova_rt/test_runtime.hpp"
#include "kova_session/host/session_activity.hpp"
#include "kova_trust/records/audit.hpp"

namespace kova_session {
namespace {

// Member order matters here: audit takes the address of the runtime's clock and sessions takes the
// hub, so rt and hub must be declared before their users and are destroyed after them.
struct ActivityHarness {
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_trust::FanoutLocalHub> hub = std::make_shared<kova_trust::FanoutLocalHub>(std::string(16, 'b'));
  std::shared_ptr<ViewerSessions> sessions = std::make_shared<ViewerSessions>(hub);
  std::shared_ptr<kova_trust::audit::AuditLog> audit =
      std::make_shared<kova_trust::audit::AuditLog>(std::nullopt, &rt.clock());
  // The context gets a copy of the sender, while the receiver stays here, so a test can read the
  // task's commands after run() has returned.
  std::pair<SessionCommandSender, SessionCommandReceiver> control =
      kova_rt::mpsc::unbounded_channel<SessionCommand>();
  SessionKey id{7};

  // Lists the session under `uid` and runs the activities through a task.
  void run(std::vector<SessionActivity> activities, std::uint32_t uid = 501) {
    // The session is listed before the task starts. The insert is itself published to hub clients,
    // so a client added before run() sees one change ahead of those the activities cause.
    ViewerSessionEntry e;
    e.uid = uid;
    sessions->insert(id, std::move(e));
    ActivityContext c;
    c.session_id = id;
    c.console_uid = uid;
    c.audit = audit;
    c.sessions = sessions;
    c.control = control.first;
    c.clock = &rt.clock();
    // All activities are queued up front and the sender is then destroyed at the end of its own
    // small scope. The closed channel is what lets the task finish; with a live sender the
    // block_on below would not return.
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<SessionActivity>();
    for (auto& a : activities) (void)tx.try_send(std::move(a));
    { auto drop = std::move(tx); }
    rt.block_on(run_activity_task(std::move(c), std::move(rx)));
  }

  // Gives kind and text joined by a space, in log order. It reads a single page of up to 200
  // records, so a test that writes more would need paging.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& r : audit->read_page(0, 200, std::nullopt).records) out.push_back(r.kind + " " + r.text_fallback);
    return out;
  }
};

TEST(SessionActivity, AuditTexts) {
  Permissions some;
  some.view = true;
  some.files = true;
  ActivityHarness h;
  // PermissionsChanged comes first, before any viewer has been announced, and its text has nothing
  // in front of the colon. Purpose 9 has no name of its own, and call states 1 and 0 both have to
  // read as an ended call.
  h.run({
      activity::PermissionsChanged{},
      activity::Authenticated{.session_id = {}, .viewer_id = {}, .viewer_name = "Ann", .method = 2,
                              .permissions = some, .resumed = true, .purpose = 1, .reattached = true},
      activity::Authenticated{.session_id = {}, .viewer_id = {}, .viewer_name = "Bo", .method = 4,
                              .permissions = {}, .resumed = false, .purpose = 9, .reattached = false},
      activity::Call{1},
      activity::Call{0},
      activity::FileTransfer{false, 1, 0, {}},
      activity::Recording{true},
      activity::Joined{.handle = {1}, .resumed = true, .reattached = false},
      activity::VoiceRequest{},
      activity::Closed{"normal"},
  });
  const std::string fp(20, '0');
  // Ten activities give eleven records: Ann's login has reattached set and writes session.start
  // followed by session.reattach, while Bo's writes session.start alone.
  EXPECT_EQ(h.texts(), (std::vector<std::string>{
                           "session.permissions : none",
                           "session.start Ann (" + fp + ") for Desktop by Password, reattached without a prompt, "
                                                        "permissions view, files",
                           "session.reattach Ann rejoined its session",
                           "session.start Bo (" + fp + ") for Unspecified by DeviceGrant, permissions none",
                           "session.voice call ended",
                           "session.voice call ended",
                           "session.files sent 1 files, 0 bytes",
                           "session.recording viewer started recording",
                           "session.join joined a kept session",
                           "session.voice call requested",
                           "session.end normal",
                       }));
  // Without an approver the call is declined at once.
  auto answer = h.control.second.try_recv();
  // This command results from the VoiceRequest in the list above. The assertions stop the test
  // before an empty optional or the wrong alternative is read.
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<CommandAnswerVoice>(*answer));
  EXPECT_FALSE(std::get<CommandAnswerVoice>(*answer).accept);
}

// The log line of each activity is short key=value fields a person reads:
// ids cut to 8 hex digits, the permissions as a short list, nothing for a
// flag that is off or a value that is empty, never the chat's text, and a
// common line under 200 characters.
TEST(SessionActivity, LogLinesAreShortFields) {
  // Level, target and message are fixed, so the cases differ only in what log_fields returns.
  const auto line = [](const SessionActivity& a) {
    return kova_rt::log::render(kova_rt::log::Level::Info, "kova_host::net::watch", "session event", log_fields(a));
  };
  // Filled by position: the sixth and eleventh flags are off, and the expected text names them as
  // microphone and record. Reordering the members of Permissions would change what this value
  // means without a compile error.
  const Permissions most{true, true, true, true, true, false, true, true, true, true, false};
  const Permissions view_audio{.view = true, .audio = true};
  struct Case {
    SessionActivity activity;
    std::string fields;
  };
  // The ids show the cut: 0a ff 01 02 03 becomes 0aff0102, the fifth byte gone. A value with a
  // space is quoted, an empty viewer name drops its field, and the chat gives just its length, 14
  // bytes. A login with both resumed and reattached set prints only reattached, whereas Joined
  // does print resumed.
  const Case cases[] = {
      {activity::Authenticated{.session_id = {0x0a, 0xff, 0x01, 0x02, 0x03}, .viewer_id = {}, .viewer_name = "Ann",
                               .method = 2, .permissions = {true, true, true, true, true, true, true, true, true, true, true},
                               .resumed = false, .purpose = 1, .reattached = false},
       "event=authenticated session=0aff0102 viewer=Ann method=password permissions=all purpose=desktop"},
      {activity::Authenticated{.session_id = {}, .viewer_id = "kv_123", .viewer_name = "Ann Lee", .method = 4,
                               .permissions = most, .resumed = true, .purpose = 1, .reattached = true},
       "event=authenticated session=00000000 viewer=\"Ann Lee\" kova_id=kv_123 method=devicegrant "
       "permissions=all-microphone-record purpose=desktop reattached=yes"},
      {activity::Authenticated{.session_id = {}, .viewer_id = {}, .viewer_name = "", .method = 1,
                               .permissions = {}, .resumed = false, .purpose = 3, .reattached = false},
       "event=authenticated session=00000000 method=approval permissions=none purpose=terminal"},
      {activity::PermissionsChanged{view_audio}, "event=permissions permissions=view,audio"},
      {activity::Joined{.handle = {0x10}, .resumed = true, .reattached = false},
       "event=joined kova_session=10000000 resumed=yes"},
      {activity::Chat{"a private line"}, "event=chat bytes=14"},
      {activity::FileTransfer{.upload = true, .files = 3, .bytes = 5120, .failure = {}},
       "event=files direction=upload files=3 bytes=5120"},
      {activity::FileTransfer{.upload = false, .files = 1, .bytes = 0, .failure = "disk full"},
       "event=files direction=download files=1 bytes=0 failure=\"disk full\""},
      {activity::Recording{true}, "event=recording state=started"},
      {activity::Closed{"closed by peer: viewer said goodbye"},
       "event=closed reason=\"closed by peer: viewer said goodbye\""},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.activity), " INFO kova_host::net::watch: session event " + c.fields);
  // A password login with the whole desktop, the common line, timestamp
  // (28 characters) included.
  const std::string common = line(activity::Authenticated{
      .session_id = {0xd0, 0xaa}, .viewer_id = {}, .viewer_name = std::string(20, 'v'), .method = 2,
      .permissions = {true, true, true, true, true, true, true, true, true, true, true}, .resumed = false,
      .purpose = 1, .reattached = false});
  // The rendered line carries no timestamp, so its 28 characters are added by hand. That leaves at
  // most 171 characters for the rest.
  EXPECT_LT(common.size() + 28, 200u) << common;
}

TEST(SessionActivity, DeliveryFollowsUidsAndDropsFullClients) {
  ActivityHarness h;
  // Two ordinary users, a uid 0 client with the third flag set, and a second client of uid 501
  // whose queue holds one event. All join before run(), so they are there for the listing too.
  auto mine = h.hub->add_client(501, false, false, 64);
  auto other = h.hub->add_client(502, false, false, 64);
  auto root = h.hub->add_client(0, false, true, 64);
  auto tiny = h.hub->add_client(501, false, false, 1);
  // A kova session first used under uid 502 moves to this session's 501.
  h.sessions->record_kova_owner(SessionKey{9}, 502);
  h.run({activity::Joined{.handle = {9}, .resumed = false, .reattached = false}, activity::Call{4}});
  // Empties a client's queue into short names. An event of another kind shows up as "?" and fails
  // the comparison instead of being passed over.
  auto drain = [](auto& rx) {
    std::vector<std::string> kinds;
    while (auto e = rx.try_recv()) {
      kinds.push_back(e->has_session_changed() ? "changed" : e->has_kova_session_removed() ? "removed" : "?");
    }
    return kinds;
  };
  EXPECT_EQ(drain(mine), (std::vector<std::string>{"changed", "changed", "changed"}));
  EXPECT_EQ(drain(other), (std::vector<std::string>{"removed"}));
  // Root sees both users' events in order: the listing, the removal from 502, then the changes for
  // the join and the call. The removal goes out before the change that shows the session under its
  // new owner.
  EXPECT_EQ(drain(root), (std::vector<std::string>{"changed", "removed", "changed", "changed"}));
  // Its one place took the listing; the next change found it full and dropped it.
  EXPECT_EQ(drain(tiny), (std::vector<std::string>{"changed"}));
  // Four clients were added and the full one was taken off the hub. What it had already queued
  // could still be read above.
  EXPECT_EQ(h.hub->clients(), 3u);
}

}  // namespace
}  // namespace kova_session
