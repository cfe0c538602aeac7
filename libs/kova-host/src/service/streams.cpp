// The agent's stream reports as the stream table reads them.
#include "agent_output.hpp"

namespace kova_host::service::detail {

using kova_session::HostError;

StartReport started_report(const msg::StreamStarted& m) {
  // Codec 0 is a success that carries no stream info, so callers must tell an empty optional from
  // an error.
  if (m.codec == 0) return std::optional<kova_session::VideoStreamInfo>{};
  // Checked before the casts below: a chroma of -1 would otherwise become 4294967295 in the
  // unsigned field.
  if (m.codec < 1 || m.codec > 4 || m.chroma < 0 || m.chroma > 2) {
    return std::unexpected(HostError(HostError::Kind::Message, "invalid encoder output format"));
  }
  kova_session::VideoStreamInfo info;
  info.codec = static_cast<std::uint32_t>(m.codec);
  info.width = m.width;
  info.height = m.height;
  info.chroma = static_cast<std::uint32_t>(m.chroma);
  info.bit_depth = m.bit_depth;
  info.hardware = m.hardware;
  info.resizable = m.live;
  info.name = m.description;
  return std::optional<kova_session::VideoStreamInfo>(std::move(info));
}

StartReport failed_report(const msg::StreamFailed& m) {
  // Both cases share Kind::Message, so only the text prefix tells a missing permission from other
  // failures.
  return std::unexpected(
      HostError(HostError::Kind::Message, m.permission ? "host.permission.screen: " + m.error : m.error));
}

}  // namespace kova_host::service::detail
