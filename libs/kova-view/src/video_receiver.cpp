#include "kova_view/video_receiver.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "kova/v1/video.kova.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_test/ref_viewer.hpp"
#include "kova_test/time_bar.hpp"

namespace kova_view {

namespace {

using Clock = VideoReceiver::Clock;
using Frame = VideoReceiver::Bytes;

using std::chrono::milliseconds;

// A frame missing from the order this long, while a later one is complete,
// is lost: resends on a working link arrive well within it.
constexpr auto kGapWait = milliseconds(40);
// While waiting for a key frame, the request is repeated this often.
constexpr auto kKeyRequestInterval = milliseconds(100);

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One low-delay decoder: one picture per packet, on the caller's thread.
// (Threads on successive pictures would hold each picture back by a frame
// per thread; threads on the slices of one picture cost more in waiting for
// each other than they save on pictures this small, most of all on a busy
// machine.)
class Decoder {
 public:
  explicit Decoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) return;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
  }
  ~Decoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
    sws_freeContext(sws_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The picture of `annex_b`, or false when the decoder refused it or gave none.
  bool decode(std::span<const std::uint8_t> annex_b) {
    if (!ok_) return false;
    padded_.assign(annex_b.begin(), annex_b.end());
    padded_.resize(annex_b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded_.data();
    pkt_->size = static_cast<int>(annex_b.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) == 0;
  }
  // Forgets the references, so the next picture must be a key frame.
  void flush() {
    if (ok_) avcodec_flush_buffers(ctx_);
  }

  std::uint32_t width() const { return static_cast<std::uint32_t>(frame_->width); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(frame_->height); }

  // The last picture as BGRA, stride width × 4; only its first `rows` rows
  // (rounded up to even) when fewer are asked for, the rest left as they were.
  const Frame& bgra(std::uint32_t rows = UINT32_MAX) {
    const int w = frame_->width;
    const int h = frame_->height;
    bgra_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h, AV_PIX_FMT_BGRA,
                                SWS_POINT, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) {
      bgra_.assign(bgra_.size(), 0);
      return bgra_;
    }
    std::uint8_t* dst[1] = {bgra_.data()};
    const int dst_stride[1] = {w * 4};
    const int band = static_cast<int>(std::min<std::uint64_t>(h, (std::uint64_t{rows} + 1) / 2 * 2));
    sws_scale(sws_, frame_->data, frame_->linesize, 0, band, dst, dst_stride);
    return bgra_;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* pkt_ = av_packet_alloc();
  SwsContext* sws_ = nullptr;
  Frame padded_;
  Frame bgra_;
  bool ok_ = false;
};

AVCodecID codec_id(kova::v1::Codec c) {
  return c == kova::v1::Codec::CODEC_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

// The frames of one stream and epoch, handed to the decoder in order.
struct StreamOrder {
  std::optional<std::uint32_t> next;  // the frame the decoder needs next
  struct Held {
    Frame bytes;
    bool key = false;
  };
  std::map<std::uint32_t, Held> held;  // complete, waiting for an earlier one
  std::optional<Clock::time_point> gap_since;
};

struct VideoReceiver::State {
  VideoOptions options;
  std::optional<kova_test::ref_viewer::Viewer> viewer;
  std::map<std::uint8_t, AVCodecID> codecs;
  std::map<std::uint8_t, std::unique_ptr<Decoder>> decoders;
  std::map<std::pair<std::uint8_t, std::uint32_t>, StreamOrder> orders;
  // Streams whose decoder waits for a key frame, with the last request.
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::optional<Clock::time_point>> waiting_key;
  Clock::time_point now{};

  VideoReport r;
  std::vector<double> latencies;
  std::vector<double> frame_bytes;  // of the decoded frames other than key frames
  std::optional<Clock::time_point> first_decode, last_decode;
  std::optional<Clock::time_point> loss_end;

  Decoder& decoder(std::uint8_t stream) {
    auto& d = decoders[stream];
    if (!d) {
      const auto c = codecs.find(stream);
      d = std::make_unique<Decoder>(c == codecs.end() ? AV_CODEC_ID_H264 : c->second);
    }
    return *d;
  }

  void want_key(std::pair<std::uint8_t, std::uint32_t> se) {
    auto [it, fresh] = waiting_key.try_emplace(se);
    if (fresh) decoder(se.first).flush();
  }

  void decode(std::pair<std::uint8_t, std::uint32_t> se, std::span<const std::uint8_t> bytes, bool key) {
    auto waiting = waiting_key.find(se);
    if (waiting != waiting_key.end()) {
      if (!key) {
        ++r.frames_lost;
        return;
      }
      waiting_key.erase(waiting);
    }
    Decoder& d = decoder(se.first);
    if (!d.decode(bytes)) {
      ++r.decode_errors;
      want_key(se);
      return;
    }
    const std::uint64_t decoded_at = wall_ms();
    ++r.frames_decoded;
    if (key && r.key_frames > 0)
      r.repair_key_bytes = std::min<std::uint64_t>(r.repair_key_bytes.value_or(bytes.size()), bytes.size());
    if (!key) frame_bytes.push_back(static_cast<double>(bytes.size()));
    if (key) ++r.key_frames;
    if (key && !r.first_key_at) r.first_key_at = now;
    if (!first_decode) first_decode = now;
    if (last_decode) r.gap_max_ms = std::max(r.gap_max_ms, ms_between(*last_decode, now));
    last_decode = now;
    if (loss_end && !r.recovery_ms && now >= *loss_end) r.recovery_ms = ms_between(*loss_end, now);
    r.width = d.width();
    r.height = d.height();
    // The time bar alone needs only the top rows in colour; a picture that is
    // shown or saved, all of them.
    const bool save = options.save_frame && *options.save_frame + 1 == r.frames_decoded && !options.save_png.empty();
    const bool whole = options.on_picture || save;
    const Frame& bgra = d.bgra(whole ? r.height : kova_test::time_bar_rows(r.width));
    std::optional<double> latency;
    if (const auto t = kova_test::read_time_bar(bgra, r.width, r.height)) {
      ++r.bars_read;
      latency = static_cast<double>(static_cast<std::int64_t>(decoded_at - *t));
      latencies.push_back(*latency);
    } else {
      ++r.bars_unread;
    }
    if (options.on_picture) {
      VideoReport totals = r;
      if (viewer) {
        totals.repaired_by_parity = viewer->stats().repaired_by_parity;
        totals.repaired_by_resend = viewer->stats().repaired_by_resend;
      }
      options.on_picture(DecodedPicture{se.first, bgra, r.width, r.height, latency, &totals});
    }
    if (save) {
      Frame rgba(bgra);
      for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
      r.png_saved = write_rgba_png(options.save_png, rgba, r.width, r.height);
    }
  }

  void drain(std::pair<std::uint8_t, std::uint32_t> se, StreamOrder& o) {
    while (!o.held.empty() && o.next && o.held.begin()->first == *o.next) {
      auto node = o.held.extract(o.held.begin());
      decode(se, node.mapped().bytes, node.mapped().key);
      *o.next += 1;
    }
    // The wait counts from when the gap opened, not from the last arrival.
    if (o.held.empty()) {
      o.gap_since.reset();
    } else if (!o.gap_since) {
      o.gap_since = now;
    }
  }

  void on_frame(const kova_test::ref_viewer::FinishedFrame& f) {
    const auto se = std::make_pair(f.stream, f.epoch);
    StreamOrder& o = orders[se];
    if (!f.complete) {
      // Given up: the frames after it cannot decode until a key frame.
      ++r.frames_lost;
      want_key(se);
      if (o.next && *o.next == f.number) {
        *o.next += 1;
        drain(se, o);
      }
      return;
    }
    if (!o.next) {
      // A stream is read from its first key frame: frames that complete
      // before it (its repair still under way) wait for it, as a gap would.
      if (!f.key) {
        o.held[f.number] = StreamOrder::Held{Frame(f.bytes.begin(), f.bytes.end()), false};
        if (!o.gap_since) o.gap_since = now;
        return;
      }
      for (auto it = o.held.begin(); it != o.held.end() && static_cast<std::int32_t>(it->first - f.number) < 0;) {
        ++r.frames_lost;
        it = o.held.erase(it);
      }
      o.next = f.number;
    }
    const auto ahead = static_cast<std::int32_t>(f.number - *o.next);
    if (ahead < 0) return;  // already skipped over
    if (f.key && ahead > 0 && waiting_key.contains(se)) {
      // A key frame needs nothing before it: skip to it.
      r.frames_lost += static_cast<std::uint64_t>(ahead);
      for (auto it = o.held.begin(); it != o.held.end() && static_cast<std::int32_t>(it->first - f.number) < 0;) {
        it = o.held.erase(it);
      }
      o.next = f.number;
    }
    o.held[f.number] = StreamOrder::Held{Frame(f.bytes.begin(), f.bytes.end()), f.key};
    drain(se, o);
  }

  // Gaps that outlived the wait are losses: skip to the next complete frame.
  void check_gaps() {
    for (auto& [se, o] : orders) {
      if (!o.gap_since || now - *o.gap_since < kGapWait || o.held.empty()) continue;
      // Without a key frame yet, the held frames are decoded only from the
      // key frame asked for now.
      if (o.next) {
        r.frames_lost += static_cast<std::uint64_t>(static_cast<std::int32_t>(o.held.begin()->first - *o.next));
      }
      want_key(se);
      o.next = o.held.begin()->first;
      o.gap_since.reset();
      drain(se, o);
    }
  }
};

std::string VideoReport::line() const {
  std::string s = fmt::format(
      "datagrams={} frames_decoded={} fps={:.1f} frames_lost={} key_frames={} key_requests={} repaired_parity={} "
      "repaired_resend={} decode_errors={} bars_read={} bars_unread={}",
      datagrams, frames_decoded, fps, frames_lost, key_frames, key_requests, repaired_by_parity, repaired_by_resend,
      decode_errors, bars_read, bars_unread);
  // Latency comes from the time bars; without one read there is no figure.
  if (bars_read > 0) {
    s += fmt::format(" latency_p50_ms={:.1f} latency_p95_ms={:.1f} latency_max_ms={:.1f}", latency_p50_ms,
                     latency_p95_ms, latency_max_ms);
  }
  if (frames_decoded > 1) s += fmt::format(" gap_max_ms={:.1f}", gap_max_ms);
  s += fmt::format(" size={}x{}", width, height);
  if (recovery_ms) s += fmt::format(" recovery_ms={:.1f}", *recovery_ms);
  s += fmt::format(" frame_bytes_p50={}", frame_bytes_p50);
  if (repair_key_bytes) s += fmt::format(" repair_key_bytes={}", *repair_key_bytes);
  if (png_saved) s += " png=saved";
  return s;
}

VideoReceiver::VideoReceiver(VideoOptions options) : s_(std::make_unique<State>()) {
  s_->options = std::move(options);
}

VideoReceiver::~VideoReceiver() = default;

void VideoReceiver::on_stream_start(const kova::v1::VideoStreamStart& start) {
  const auto stream = static_cast<std::uint8_t>(start.stream());
  const AVCodecID id = codec_id(start.codec());
  auto [it, fresh] = s_->codecs.try_emplace(stream, id);
  if (!fresh && it->second != id) {
    it->second = id;
    s_->decoders.erase(stream);
  }
}

void VideoReceiver::on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now) {
  State& s = *s_;
  s.now = now;
  if (s.options.drop_window && s.first_decode) {
    const auto from = *s.first_decode + s.options.drop_window->first;
    const auto to = *s.first_decode + s.options.drop_window->second;
    if (now >= from && now < to) return;
    if (now >= to && !s.loss_end) s.loss_end = to;
  }
  ++s.r.datagrams;
  if (!s.viewer) {
    // The host stamps frames with its capture time in milliseconds; the first
    // frame sets where that clock stands, so frame deadlines count from it.
    auto parsed = kova_flow::parse_datagram(datagram);
    if (!parsed) return;
    const auto* v = std::get_if<kova_flow::Video>(&*parsed);
    const Clock::time_point origin = v != nullptr ? now - milliseconds(v->stamp) : now;
    kova_test::ref_viewer::ViewerConfig config;
    config.on_frame = [&s](const kova_test::ref_viewer::FinishedFrame& f) { s.on_frame(f); };
    s.viewer.emplace(origin, std::move(config));
  }
  s.viewer->on_datagram(datagram, now);
}

std::vector<VideoReceiver::Bytes> VideoReceiver::poll(Clock::time_point now) {
  State& s = *s_;
  s.now = now;
  if (!s.viewer) return {};
  s.check_gaps();
  for (auto& [se, last] : s.waiting_key) {
    if (last && now - *last < kKeyRequestInterval) continue;
    last = now;
    ++s.r.key_requests;
    s.viewer->request_key_frame(se.first, se.second);
  }
  return s.viewer->poll(now);
}

VideoReport VideoReceiver::report() const {
  VideoReport r = s_->r;
  if (s_->viewer) {
    r.repaired_by_parity = s_->viewer->stats().repaired_by_parity;
    r.repaired_by_resend = s_->viewer->stats().repaired_by_resend;
  }
  if (s_->first_decode && s_->last_decode && r.frames_decoded > 1) {
    const double span_s = ms_between(*s_->first_decode, *s_->last_decode) / 1000.0;
    if (span_s > 0) r.fps = static_cast<double>(r.frames_decoded - 1) / span_s;
  }
  r.latency_p50_ms = percentile(s_->latencies, 0.50);
  r.frame_bytes_p50 = static_cast<std::uint64_t>(percentile(s_->frame_bytes, 0.50));
  r.latency_p95_ms = percentile(s_->latencies, 0.95);
  r.latency_max_ms = s_->latencies.empty() ? 0 : *std::max_element(s_->latencies.begin(), s_->latencies.end());
  return r;
}

bool write_rgba_png(const std::filesystem::path& file, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height) {
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4 || width == 0 || height == 0) return false;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) return false;
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  int err = spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  void* png = err == 0 ? spng_get_png_buffer(ctx, &len, &err) : nullptr;
  spng_ctx_free(ctx);
  if (png == nullptr) return false;
  bool ok = false;
  if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
    ok = std::fwrite(png, 1, len, f) == len;
    ok = std::fclose(f) == 0 && ok;
  }
  std::free(png);
  return ok;
}

}  // namespace kova_view
