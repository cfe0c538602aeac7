// The viewer's clipboard: its offers (small formats inline, larger ones on a
// BLOB stream when the host asks) and reading the host's offers.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "action_parts.hpp"
#include "kova/v1/clipboard.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova_view/viewer_actions.hpp"
#include "kova_view/viewer_files.hpp"

namespace kova_view {

namespace clip_parts {

namespace asio = boost::asio;
using kova::v1::Feature;
using kova::v1::HostMessage;
using kova::v1::ViewerMessage;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A format travels inline up to this size; the host asks for larger ones.
constexpr std::size_t kInlineMax = 16'384;
// The largest format the host asks for.
constexpr std::size_t kRequestMax = 8'388'608;
// How long an offer's session goes on after the last format went out.
constexpr auto kLinger = std::chrono::seconds(1);

bool is_text(const std::string& mime) { return mime.starts_with("text/"); }
bool is_image(const std::string& mime) { return mime.starts_with("image/"); }

std::string clip_refusal(ViewerSession& s, bool images) {
  if (!s.ready().permissions().clipboard()) return "this session may not share the clipboard";
  if (!s.negotiated(Feature::FEATURE_CLIP_TEXT)) return "the host shares no clipboard";
  if (images && !s.negotiated(Feature::FEATURE_CLIP_IMAGE)) return "the host takes no images";
  return {};
}

asio::awaitable<std::string> run_offer(ViewerSession& s, std::vector<ViewerClipFormat> formats) {
  const bool images = std::any_of(formats.begin(), formats.end(), [](const auto& f) { return is_image(f.mime); });
  if (auto why = clip_refusal(s, images); !why.empty()) co_return "clipboard: " + why;
  std::vector<const ViewerClipFormat*> pending;
  ViewerMessage m;
  auto* offer = m.mutable_clip_offer();
  // Offers are ordered by their ids; the wall clock keeps them rising
  // across sessions too.
  const auto offer_id = static_cast<std::uint64_t>(action_parts::now_unix_ms());
  offer->set_id(offer_id);
  std::string mimes;
  for (const auto& f : formats) {
    if (!is_text(f.mime) && !is_image(f.mime)) co_return "clipboard: the host takes no " + f.mime;
    if (f.bytes.size() > kRequestMax) {
      co_return fmt::format("clipboard: {} is larger than the host takes ({} bytes)", f.mime, kRequestMax);
    }
    kova::v1::ClipFormat c;
    c.set_mime(f.mime);
    c.set_size(f.bytes.size());
    if (f.bytes.size() <= kInlineMax) {
      c.set_inline_(std::string(f.bytes.begin(), f.bytes.end()));
    } else {
      pending.push_back(&f);
    }
    offer->add_formats(std::move(c));
    mimes += (mimes.empty() ? "" : ",") + f.mime;
  }
  if (auto sent = co_await s.send(m); !sent) co_return "clipboard: " + sent.error();
  s.result("clip_offered", mimes);
  // The host asks for what did not go inline; each answer is a BLOB stream.
  while (!pending.empty()) {
    // (Coroutine calls with temporaries are named before they are awaited:
    // g++ 12 destroys such temporaries twice inside a co_await expression.)
    auto asking = action_parts::await_message(
        s, seconds(30),
        [offer_id](const HostMessage& h) { return h.has_clip_request() && h.clip_request().offer() == offer_id; },
        "request for " + pending.front()->mime);
    auto ask = co_await std::move(asking);
    if (!ask) co_return "clipboard: " + ask.error();
    const auto& request = ask->clip_request();
    const auto it = std::find_if(pending.begin(), pending.end(), [&](const auto* f) { return f->mime == request.mime(); });
    if (it == pending.end()) continue;
    const ViewerClipFormat& f = **it;
    kova::v1::StreamOpen header;
    header.set_kind(kova::v1::StreamKind::STREAM_KIND_BLOB);
    header.mutable_blob()->set_request_id(request.id());
    header.mutable_blob()->set_mime(f.mime);
    header.mutable_blob()->set_size(f.bytes.size());
    auto stream = co_await s.link()->open_uni(0);
    if (!stream) co_return "clipboard: no stream for " + f.mime;
    // (No co_await inside a condition: g++ 12 gets those wrong.)
    bool sent = co_await action_parts::write_message(**stream, header);
    if (sent) sent = co_await action_parts::write_all(**stream, f.bytes);
    if (sent) sent = (*stream)->finish().has_value();
    if (!sent) co_return "clipboard: " + f.mime + " was not sent";
    s.result("clip_sent", fmt::format("{} {}", f.mime, f.bytes.size()));
    pending.erase(it);
  }
  // Nothing tells the viewer when the host's clipboard is written: the
  // session goes on a moment, so that a viewer leaving at once does not end
  // it under the write.
  const auto linger = s.clock().now() + kLinger;
  while (s.clock().now() < linger) {
    auto m = co_await s.next(linger - s.clock().now());
    if (!m) co_return "clipboard: " + m.error();
  }
  co_return std::string();
}

// The bytes of one format of the host's offer: inline, or asked for and
// received on a BLOB stream (unless the host cancels the request).
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> fetch_format(ViewerSession& s,
                                                                                   std::uint64_t offer,
                                                                                   const kova::v1::ClipFormat& f,
                                                                                   std::uint64_t request_id) {
  if (f.size() == f.inline_().size()) co_return std::vector<std::uint8_t>(f.inline_().begin(), f.inline_().end());
  ViewerMessage ask;
  ask.mutable_clip_request()->set_id(request_id);
  ask.mutable_clip_request()->set_offer(offer);
  ask.mutable_clip_request()->set_mime(f.mime());
  if (auto sent = co_await s.send(ask); !sent) co_return std::unexpected(sent.error());
  const auto deadline = s.clock().now() + seconds(30);
  while (s.clock().now() < deadline) {
    auto blob = co_await s.streams().blob(request_id, s.clock(), milliseconds(200));
    if (blob) {
      if (blob->bytes.size() != blob->header.blob().size()) co_return std::unexpected(std::string("a short blob"));
      co_return std::move(blob->bytes);
    }
    // A cancel says no blob will come.
    for (;;) {
      auto m = co_await s.next(milliseconds(1));
      if (!m) co_return std::unexpected(m.error());
      if (!*m) break;
      if ((*m)->has_clip_cancel() && (*m)->clip_cancel().id() == request_id) {
        co_return std::unexpected("the host withdrew " + f.mime());
      }
    }
  }
  co_return std::unexpected("no " + f.mime() + " in time");
}

asio::awaitable<std::string> run_read(ViewerSession& s, seconds wait) {
  if (auto why = clip_refusal(s, false); !why.empty()) co_return "read-clip: " + why;
  auto offering = action_parts::await_message(
      s, wait, [](const HostMessage& h) { return h.has_clip_offer(); }, "clipboard offer from the host");
  auto offered = co_await std::move(offering);
  if (!offered) co_return "read-clip: " + offered.error();
  const auto& offer = offered->clip_offer();
  s.result("clip_formats", std::to_string(offer.formats().size()));
  if (offer.has_files()) s.result("clip_files", std::to_string(offer.files().count()));
  std::uint64_t request_id = action_parts::random_u64() >> 1;
  for (const auto& f : offer.formats()) {
    if (!is_text(f.mime()) && !is_image(f.mime())) continue;
    auto data = co_await fetch_format(s, offer.id(), f, ++request_id);
    if (!data) co_return "read-clip: " + data.error();
    s.result("clip_mime", f.mime());
    if (is_text(f.mime())) {
      s.result("clip_text", std::string(data->begin(), data->end()));
    } else {
      s.result("clip_bytes", std::to_string(data->size()));
      s.result("clip_blake3", action_parts::hex(kova_trust::crypto::blake3_hash(*data)));
    }
  }
  co_return std::string();
}

asio::awaitable<std::string> run_image(ViewerSession& s, std::filesystem::path png) {
  std::ifstream in(png, std::ios::binary);
  if (!in) co_return "clipboard: cannot read " + png.string();
  std::vector<ViewerClipFormat> formats(1);
  formats[0].mime = "image/png";
  formats[0].bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto& bytes = formats[0].bytes;
  if (bytes.size() < 8 || bytes[0] != 0x89 || bytes[1] != 'P') co_return "clipboard: not a PNG file: " + png.string();
  auto offering = run_offer(s, std::move(formats));
  co_return co_await std::move(offering);
}

// An offer that never completes: `formats` formats of the largest size the
// host asks for, each request but the last answered in full.
asio::awaitable<std::string> run_hold(ViewerSession& s, std::size_t formats) {
  if (auto why = clip_refusal(s, false); !why.empty()) co_return "clipboard: " + why;
  ViewerMessage m;
  auto* offer = m.mutable_clip_offer();
  const auto offer_id = static_cast<std::uint64_t>(action_parts::now_unix_ms());
  offer->set_id(offer_id);
  for (std::size_t i = 0; i < formats; ++i) {
    kova::v1::ClipFormat c;
    c.set_mime(fmt::format("text/x-kova-{}", i));
    c.set_size(kRequestMax);
    offer->add_formats(std::move(c));
  }
  if (auto sent = co_await s.send(m); !sent) co_return "clipboard: " + sent.error();
  // The host asks for each format it takes at once; a pause ends the list.
  std::vector<kova::v1::ClipRequest> requests;
  for (;;) {
    auto asking = action_parts::await_message(
        s, seconds(3),
        [offer_id](const HostMessage& h) { return h.has_clip_request() && h.clip_request().offer() == offer_id; },
        "request");
    auto ask = co_await std::move(asking);
    if (!ask) break;
    requests.push_back(ask->clip_request());
  }
  s.result("clip_requests", std::to_string(requests.size()));
  if (requests.empty()) co_return std::string();
  const std::vector<std::uint8_t> bytes(kRequestMax, 0x5a);
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
    kova::v1::StreamOpen header;
    header.set_kind(kova::v1::StreamKind::STREAM_KIND_BLOB);
    header.mutable_blob()->set_request_id(requests[i].id());
    header.mutable_blob()->set_mime(requests[i].mime());
    header.mutable_blob()->set_size(bytes.size());
    auto stream = co_await s.link()->open_uni(0);
    if (!stream) co_return "clipboard: no stream";
    bool sent = co_await action_parts::write_message(**stream, header);
    if (sent) sent = co_await action_parts::write_all(**stream, bytes);
    if (sent) sent = (*stream)->finish().has_value();
    if (!sent) co_return "clipboard: a blob was not sent";
  }
  s.result("clip_held", requests.back().mime());
  co_return std::string();
}

}  // namespace clip_parts

ViewerAction clip_offer_action(std::vector<ViewerClipFormat> formats) {
  return [formats](ViewerSession& s) { return clip_parts::run_offer(s, formats); };
}

ViewerAction clip_text_action(std::string text) {
  return clip_offer_action({ViewerClipFormat{"text/plain;charset=utf-8", std::vector<std::uint8_t>(text.begin(), text.end())}});
}

ViewerAction clip_image_action(std::filesystem::path png) {
  return [png](ViewerSession& s) { return clip_parts::run_image(s, png); };
}

ViewerAction clip_hold_action(std::size_t formats) {
  return [formats](ViewerSession& s) { return clip_parts::run_hold(s, formats); };
}

ViewerAction read_clip_action(std::chrono::seconds wait) {
  return [wait](ViewerSession& s) { return clip_parts::run_read(s, wait); };
}

}  // namespace kova_view
