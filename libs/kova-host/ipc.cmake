# Child IPC: the frame codec and the handshake that the daemon, the agent and
# the test fakes share (kova-host-ipc), and the daemon's side of it.

kova_add_library(kova-host-ipc
  SOURCES
    src/ipc/auth.cpp
    src/ipc/codec.cpp
    src/ipc/launch.cpp
  DEPS
    kova-rt
    kova-wire-compact
    kova-trust-blake3
    Boost::headers
  PRIVATE_DEPS
    fmt::fmt)

kova_add_test(kova-host-ipc-tests
  SOURCES
    tests/ipc/auth_test.cpp
    tests/ipc/codec_test.cpp
  DEPS
    kova-host-ipc
    kova-test-b3sum
    kova-test-rt)

kova_add_fuzzer(ipc_frame
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/ipc_frame_fuzz.cpp
  DEPS kova-host-ipc)

# The daemon's side of its children: supervision of the children it starts
# and the IPC server that admits them.
kova_add_library(kova-host-children
  SOURCES
    src/arbiter/arbiter.cpp
    src/broker.cpp
    src/service/agent_link.cpp
    src/service/agents.cpp
    src/service/audio.cpp
    src/service/console.cpp
    src/service/display_events.cpp
    src/service/displays.cpp
    src/service/permissions_watch.cpp
    src/service/daemon_desktop.cpp
    src/service/route.cpp
    src/service/server.cpp
    src/service/hub.cpp
    src/service/streams.cpp
    src/service/voice.cpp
    src/spawn.cpp
    src/worker/client.cpp
    src/worker/descriptors.cpp
    src/worker/file_worker.cpp
    src/worker/terminal_service.cpp
    src/worker/tunnel_connector.cpp
  DEPS
    kova-host-ipc
    kova-host-macos
    kova-trust
    kova-session
  PRIVATE_DEPS
    fmt::fmt)

kova_add_test(kova-host-children-tests
  SOURCES
    tests/children/server_test.cpp
    tests/children/spawn_test.cpp
  DEPS
    kova-host-children
    kova-test-rt
    kova-test-b3sum
    kova-test-platform-fakes)

kova_add_bench(kova-host-ipc-bench
  SOURCES ${CMAKE_SOURCE_DIR}/bench/ipc_bench.cpp
  DEPS kova-host-ipc)

kova_add_fuzzer(ipc_serve_child
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/ipc_serve_child_fuzz.cpp
  DEPS kova-host-children)

# The hub's test access puts the streams in place: test code, from its folder.
kova_add_fuzzer(ipc_route
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/ipc_route_fuzz.cpp
  DEPS kova-host-children)
if(TARGET ipc_route)
  target_include_directories(ipc_route PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/service)
endif()

kova_add_test(kova-host-service-tests
  SOURCES
    tests/service/arbiter_test.cpp
    tests/service/displays_test.cpp
    tests/service/events_test.cpp
    tests/service/fake_agent_test.cpp
    tests/service/daemon_desktop_test.cpp
    tests/service/route_test.cpp
    tests/service/streams_test.cpp
  DEPS
    kova-host-children
    kova-test-rt
    kova-test-fake-agent
    kova-test-platform-fakes
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests/service ${CMAKE_CURRENT_SOURCE_DIR}/src/service)

# The worker and broker links against their stand-ins on real Unix sockets.
kova_add_test(kova-host-link-tests
  SOURCES
    tests/worker/broker_test.cpp
    tests/worker/client_test.cpp
  DEPS
    kova-host-children
    kova-test-rt
    kova-test-b3sum
    kova-test-fake-broker
    kova-test-fake-worker
    kova-test-session-fakes)
