// Bytes from the control socket, as the daemon takes them: split into frames
// (hello limit first, then the full limit), scanned, decoded, and handed to
// the message-layer checks. Nothing may crash, and what decodes must survive
// a round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_wire/local/chat.hpp"
#include "kova_wire/local/errors.hpp"
#include "kova_wire/local/frame.hpp"
#include "kova_wire/local/frame_check.hpp"
#include "kova_wire/local/hello.hpp"
#include "kova_wire/local/operation_digest.hpp"
#include "kova_wire/local/settings_patch.hpp"

namespace {

using kova::local::v1::LocalFrame;
using kova::local::v1::LocalRequest;
using kova_wire::Profile;

void exercise(const LocalRequest& request) {
  const std::string bytes = request.encode(Profile::Preserving);
  auto again = LocalRequest::decode(bytes, Profile::Preserving);
  if (!again || !(*again == request)) {
    std::abort();
  }
  switch (request.call_case()) {
    case LocalRequest::CallCase::kHello:
      (void)kova_wire::local::hello_result(request.hello(), std::string(16, 'b'), true, true);
      break;
    case LocalRequest::CallCase::kWriteSecret:
      if (kova_wire::local::operation_digest(request.write_secret()).size() != 32) {
        std::abort();
      }
      break;
    case LocalRequest::CallCase::kUpdateSettings:
      (void)kova_wire::local::operation_digest(request.update_settings());
      (void)kova_wire::local::check_settings_patch(request.update_settings().patch());
      break;
    case LocalRequest::CallCase::kSendChat:
      (void)kova_wire::local::check_chat_text(request.send_chat().text());
      (void)kova_wire::local::outgoing_chat_text(request.send_chat().text());
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole input as one frame.
  if (auto request = kova_wire::local::take_request(input)) {
    exercise(*request);
  }
  // The app's side decodes without the scan.
  if (auto frame = LocalFrame::decode(input, Profile::Preserving)) {
    if (frame->has_response() && frame->response().has_error()) {
      (void)kova_wire::local::client_error(frame->response().error());
    }
    auto again = LocalFrame::decode(frame->encode(Profile::Preserving), Profile::Preserving);
    if (!again || !(*again == *frame)) {
      std::abort();
    }
  }

  // The input as a socket stream, in two pieces.
  kova_wire::local::FrameReader reader;
  reader.feed(input.substr(0, size / 2));
  reader.feed(input.substr(size / 2));
  bool hello_answered = false;
  for (;;) {
    auto next = reader.next();
    if (!next || !next->has_value()) {
      break;
    }
    if (auto request = kova_wire::local::take_request(**next)) {
      exercise(*request);
      if (!hello_answered && request->has_hello()) {
        hello_answered = true;
        reader.set_limit(kova_wire::local::kFrameLimit);
      }
    }
  }
  return 0;
}
