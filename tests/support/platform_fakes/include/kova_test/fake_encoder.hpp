// A scripted compression backend for the Encoder's tests.
//
// Profiles, creation failures, refused settings and the reply to every
// submission are scripted; every session created (and every attempt that
// failed) is recorded with the settings it accepted and the submissions made.
// Outputs are delivered on the submitting thread before submit() returns, so
// a test needs no waiting; a "silent" reply never answers (a time-out) and a
// "late" one arrives while the next submission is waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kova_host_macos/encode/backend.hpp"
#include "kova_host_macos/encode/sps.hpp"

namespace kova_test {

namespace fake_encoder_detail {

// RBSP bits MSB first, escaped as an encoder would.
class BitWriter {
 public:
  BitWriter& bits(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) put(static_cast<int>((v >> i) & 1));
    return *this;
  }
  BitWriter& ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    return bits(x, len + 1);
  }
  std::vector<std::uint8_t> escaped() {
    put(1);
    while (bit_ % 8 != 0) put(0);
    std::vector<std::uint8_t> out;
    int zeros = 0;
    for (const auto b : raw_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void put(int b) {
    if (bit_ % 8 == 0) raw_.push_back(0);
    if (b) raw_.back() |= static_cast<std::uint8_t>(0x80 >> (bit_ % 8));
    ++bit_;
  }
  std::vector<std::uint8_t> raw_;
  std::size_t bit_ = 0;
};

}  // namespace fake_encoder_detail

// A sequence parameter set (without start code) saying `format`.
inline std::vector<std::uint8_t> make_sps(bool hevc, kova_host_macos::encode::sps::CodedFormat format) {
  fake_encoder_detail::BitWriter w;
  std::vector<std::uint8_t> nal;
  if (hevc) {
    w.bits(0, 4).bits(0, 3).bits(1, 1);
    w.bits(0, 2).bits(0, 1).bits(format.chroma_format_idc == 3 ? 4 : 1, 5).bits(0x60000000, 32).bits(0x900000000000ULL, 48).bits(120, 8);
    w.ue(0).ue(format.chroma_format_idc);
    if (format.chroma_format_idc == 3) w.bits(0, 1);
    w.ue(64).ue(64).bits(0, 1).ue(format.luma_bit_depth - 8).ue(format.chroma_bit_depth - 8).ue(4);
    nal = {0x42, 0x01};
  } else {
    w.bits(244, 8).bits(0, 8).bits(40, 8).ue(0).ue(format.chroma_format_idc);
    if (format.chroma_format_idc == 3) w.bits(0, 1);
    w.ue(format.luma_bit_depth - 8).ue(format.chroma_bit_depth - 8).bits(0, 2).ue(0).ue(4);
    nal = {0x67};
  }
  const auto body = w.escaped();
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

class ScriptedEncoderBackend final : public kova_host_macos::encode::EncoderBackend {
 public:
  using BackendCodec = kova_host_macos::encode::BackendCodec;
  using SessionSpec = kova_host_macos::encode::SessionSpec;
  using SubmitOptions = kova_host_macos::encode::SubmitOptions;
  using SessionSetting = kova_host_macos::encode::SessionSetting;
  using BackendOutput = kova_host_macos::encode::BackendOutput;
  using CodedFormat = kova_host_macos::encode::sps::CodedFormat;

  // What a session does with one submission.
  enum class Reply {
    Frame,   // a key frame when one was forced, else a predicted frame
    Key,     // a key frame whatever was asked
    Delta,   // a predicted frame whatever was asked
    Drop,    // reported dropped
    Error,   // status -12911
    Silent,  // never answers
    Late,    // arrives during the next submission, before that one's own output
    Refuse,  // submit() itself fails with -12902
  };

  struct Session {
    SessionSpec spec;
    std::vector<SessionSetting> accepted;
    std::vector<std::string> refused;  // the names of the refused settings
    std::vector<SubmitOptions> submits;
    int completes = 0;
    bool invalidated = false;

    // The last accepted setting of type T.
    template <class T>
    std::optional<T> get() const {
      std::optional<T> v;
      for (const auto& s : accepted)
        if (const auto* t = std::get_if<T>(&s)) v = *t;
      return v;
    }
    // Every accepted setting of type T, in order.
    template <class T>
    std::vector<T> all() const {
      std::vector<T> v;
      for (const auto& s : accepted)
        if (const auto* t = std::get_if<T>(&s)) v.push_back(*t);
      return v;
    }
    std::optional<std::string> profile() const {
      const auto v = get<kova_host_macos::encode::setting::Profile>();
      return v ? std::optional(v->name) : std::nullopt;
    }
  };

  // Script.
  std::map<BackendCodec, std::vector<std::string>> profile_lists;
  // Creation fails with the returned status when it gives one.
  std::function<std::optional<std::int32_t>(const SessionSpec&)> create_failure;
  // Names of the settings every session refuses (as `setting_name` gives them).
  std::set<std::string> refuse;
  // Profiles every session refuses.
  std::set<std::string> refuse_profile;
  // Replies in order, shared by all sessions; Frame when empty.
  std::deque<Reply> replies;
  // The format a key frame's SPS states for a profile (none: 4:2:0 profile).
  std::function<CodedFormat(BackendCodec, const std::optional<std::string>&)> coded_format = default_format;
  // Every output carries an LTR token when the session accepted long-term references.
  bool ltr_tokens = true;
  std::size_t parameter_set_count = 0;  // 0: SPS and PPS (plus VPS for HEVC)

  // Record.
  std::vector<SessionSpec> attempts;  // every create() call
  std::vector<std::shared_ptr<Session>> sessions;

  static CodedFormat default_format(BackendCodec, const std::optional<std::string>& profile) {
    if (profile && profile->find("44410") != std::string::npos) return {3, 10, 10};
    if (profile && profile->find("444") != std::string::npos) return {3, 8, 8};
    return {1, 8, 8};
  }

  std::vector<std::string> profiles(BackendCodec codec) const override {
    const auto it = profile_lists.find(codec);
    return it == profile_lists.end() ? std::vector<std::string>{} : it->second;
  }

  std::expected<std::unique_ptr<kova_host_macos::encode::EncoderSession>, std::int32_t> create(
      const SessionSpec& spec, kova_host_macos::encode::OutputCallback on_output) override {
    attempts.push_back(spec);
    if (create_failure)
      if (const auto status = create_failure(spec)) return std::unexpected(*status);
    auto record = std::make_shared<Session>();
    record->spec = spec;
    sessions.push_back(record);
    return std::unique_ptr<kova_host_macos::encode::EncoderSession>(
        std::make_unique<ScriptedSession>(*this, record, std::move(on_output)));
  }

 private:
  class ScriptedSession final : public kova_host_macos::encode::EncoderSession {
   public:
    ScriptedSession(ScriptedEncoderBackend& backend, std::shared_ptr<Session> record,
                    kova_host_macos::encode::OutputCallback cb)
        : backend_(backend), record_(std::move(record)), cb_(std::move(cb)) {}

    bool apply(const SessionSetting& setting) override {
      const std::string name(kova_host_macos::encode::setting_name(setting));
      const auto* profile = std::get_if<kova_host_macos::encode::setting::Profile>(&setting);
      if (backend_.refuse.contains(name) || (profile && backend_.refuse_profile.contains(profile->name))) {
        record_->refused.push_back(name);
        return false;
      }
      record_->accepted.push_back(setting);
      return true;
    }

    std::int32_t submit(const kova_host_macos::encode::BgraPicture&, const SubmitOptions& options) override {
      record_->submits.push_back(options);
      auto held = std::move(backend_.late_);
      backend_.late_.clear();
      for (auto& [cb, out] : held) cb(std::move(out));
      Reply reply = Reply::Frame;
      if (!backend_.replies.empty()) {
        reply = backend_.replies.front();
        backend_.replies.pop_front();
      }
      if (reply == Reply::Refuse) return -12902;
      if (reply == Reply::Silent) return 0;
      BackendOutput out;
      out.sequence = options.sequence;
      if (reply == Reply::Drop) {
        out.dropped = true;
      } else if (reply == Reply::Error) {
        out.status = -12911;
      } else {
        const bool key = reply == Reply::Key || (reply != Reply::Delta && options.force_key);
        out.not_sync = !key;
        const bool hevc = record_->spec.codec == BackendCodec::Hevc;
        // One slice whose bytes name the submission.
        const auto n = static_cast<std::uint8_t>(record_->submits.size());
        out.sample = {0, 0, 0, 3, static_cast<std::uint8_t>(hevc ? 0x26 : 0x65), 0x88, n};
        if (key) {
          const std::size_t count = backend_.parameter_set_count ? backend_.parameter_set_count : (hevc ? 3 : 2);
          const std::vector<std::uint8_t> sps = make_sps(hevc, backend_.coded_format(record_->spec.codec, record_->profile()));
          for (std::size_t i = 0; i < count; ++i) {
            if (i == (hevc ? 1u : 0u)) out.parameter_sets.push_back(sps);
            else out.parameter_sets.push_back({static_cast<std::uint8_t>(hevc ? 0x44 : 0x68), 0x01, static_cast<std::uint8_t>(i)});
          }
          out.colour_primaries = out.transfer_function = out.ycbcr_matrix = "ITU_R_709_2";
        }
        if (backend_.ltr_tokens && record_->get<kova_host_macos::encode::setting::LongTermReferences>())
          out.ltr_token = 1000 + ++backend_.tokens_;
      }
      if (reply == Reply::Late) backend_.late_.emplace_back(cb_, std::move(out));
      else cb_(std::move(out));
      return 0;
    }

    void complete() override { ++record_->completes; }
    void invalidate() override { record_->invalidated = true; }

   private:
    ScriptedEncoderBackend& backend_;
    std::shared_ptr<Session> record_;
    kova_host_macos::encode::OutputCallback cb_;
  };

  std::uint64_t tokens_ = 0;
  std::vector<std::pair<kova_host_macos::encode::OutputCallback, BackendOutput>> late_;
};

}  // namespace kova_test
