/*
 * Entry points for worker requests, the open exchange and terminal frames, each forwarding to the
 * shared templates. Encoders write into a buffer the caller owns.
 */
#include "kova_wire/compact/worker.hpp"

namespace kova_wire::compact::worker {

void encode_worker_request_into(Bytes& out, const WorkerRequest& request) { encode_into(out, request); }
void encode_worker_open_into(Bytes& out, const WorkerOpen& open) { encode_into(out, open); }
void encode_worker_open_reply_into(Bytes& out, const WorkerOpenReply& reply) { encode_into(out, reply); }
void encode_terminal_frame_into(Bytes& out, const TerminalFrame& frame) { encode_into(out, frame); }

// As with the other decoders here, the result holds either the message or a `DecodeError`, so
// callers must check it before use.
std::expected<WorkerOpen, DecodeError> decode_worker_open(std::span<const std::uint8_t> bytes) {
  return decode<WorkerOpen>(bytes);
}
std::expected<WorkerOpenReply, DecodeError> decode_worker_open_reply(std::span<const std::uint8_t> bytes) {
  return decode<WorkerOpenReply>(bytes);
}
std::expected<TerminalFrame, DecodeError> decode_terminal_frame(std::span<const std::uint8_t> bytes) {
  return decode<TerminalFrame>(bytes);
}

}  // namespace kova_wire::compact::worker
