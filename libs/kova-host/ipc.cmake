# Child IPC: the frame codec and the handshake that the daemon, the agent and
# the test fakes share (kova-host-ipc), and the daemon's side of it.

kova_add_library(kova-host-ipc
  SOURCES
    src/ipc/auth.cpp
    src/ipc/codec.cpp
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
