// Messages of the worker link, in the compact encoding, one value per frame.
//
// The daemon opens a new connection to the user's kova-worker for every
// operation and sends one WorkerOpen: a fresh nonce, a keyed tag over the
// nonce and the request, and the request itself. The worker answers with one
// WorkerOpenReply. A terminal link then carries TerminalFrame values both
// ways; file and tunnel links carry raw bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_wire/compact/codec.hpp"

namespace kova_wire::compact::worker {

struct FilesRequest {
  Bytes request;  // kova.v1 FilesRequest
  bool operator==(const FilesRequest&) const = default;
};
KOVA_COMPACT_RECORD(FilesRequest, request)
struct ReadRequest {
  std::string path;
  std::uint64_t offset = 0;
  bool operator==(const ReadRequest&) const = default;
};
KOVA_COMPACT_RECORD(ReadRequest, path, offset)
struct WriteRequest {
  std::string path;
  std::uint64_t offset = 0;
  bool operator==(const WriteRequest&) const = default;
};
KOVA_COMPACT_RECORD(WriteRequest, path, offset)
struct TerminalRequest {
  std::uint32_t terminal = 0;
  Bytes open;  // kova.v1 TerminalOpen
  bool operator==(const TerminalRequest&) const = default;
};
KOVA_COMPACT_RECORD(TerminalRequest, terminal, open)
struct TunnelRequest {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TunnelRequest&) const = default;
};
KOVA_COMPACT_RECORD(TunnelRequest, host, port)

using WorkerRequest = std::variant<FilesRequest, ReadRequest, WriteRequest, TerminalRequest, TunnelRequest>;

struct WorkerOpen {
  std::array<std::uint8_t, 32> nonce{};
  std::array<std::uint8_t, 32> tag{};
  WorkerRequest request;
  bool operator==(const WorkerOpen&) const = default;
};
KOVA_COMPACT_RECORD(WorkerOpen, nonce, tag, request)

struct Ready {
  bool operator==(const Ready&) const = default;
};
KOVA_COMPACT_RECORD(Ready)
struct FilesReply {
  Bytes response;  // kova.v1 FilesResponse
  bool operator==(const FilesReply&) const = default;
};
KOVA_COMPACT_RECORD(FilesReply, response)
struct Refused {
  bool permission_denied = false;
  bool not_found = false;
  std::string message;
  bool operator==(const Refused&) const = default;
};
KOVA_COMPACT_RECORD(Refused, permission_denied, not_found, message)

using WorkerOpenReply = std::variant<Ready, FilesReply, Refused>;

// Terminal traffic after the reply.
struct TerminalData {
  Bytes bytes;
  bool operator==(const TerminalData&) const = default;
};
KOVA_COMPACT_RECORD(TerminalData, bytes)
struct TerminalResize {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  bool operator==(const TerminalResize&) const = default;
};
KOVA_COMPACT_RECORD(TerminalResize, first, second)
struct TerminalClose {
  bool operator==(const TerminalClose&) const = default;
};
KOVA_COMPACT_RECORD(TerminalClose)
struct TerminalExit {
  std::int32_t status = 0;
  bool operator==(const TerminalExit&) const = default;
};
KOVA_COMPACT_RECORD(TerminalExit, status)

using TerminalFrame = std::variant<TerminalData, TerminalResize, TerminalClose, TerminalExit>;

void encode_worker_request_into(Bytes& out, const WorkerRequest& request);
void encode_worker_open_into(Bytes& out, const WorkerOpen& open);
void encode_worker_open_reply_into(Bytes& out, const WorkerOpenReply& reply);
void encode_terminal_frame_into(Bytes& out, const TerminalFrame& frame);
[[nodiscard]] std::expected<WorkerOpen, DecodeError> decode_worker_open(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<WorkerOpenReply, DecodeError> decode_worker_open_reply(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<TerminalFrame, DecodeError> decode_terminal_frame(std::span<const std::uint8_t> bytes);

}  // namespace kova_wire::compact::worker
