/*
 * Copies the eleven permission flags between the in-process struct and the protocol message, with
 * one function for each direction.
 */
#include "kova_trust/approvals/permissions_message.hpp"

#include "kova/v1/auth.kova.hpp"

namespace kova_trust::grants {

kova::v1::Permissions to_message(const Permissions& p) {
  kova::v1::Permissions m;
  m.set_view(p.view);
  m.set_control(p.control);
  m.set_clipboard(p.clipboard);
  m.set_files(p.files);
  m.set_audio(p.audio);
  m.set_microphone(p.microphone);
  m.set_terminal(p.terminal);
  m.set_tunnel(p.tunnel);
  m.set_power(p.power);
  m.set_privacy(p.privacy);
  m.set_record(p.record);
  return m;
}

Permissions from_message(const kova::v1::Permissions& m) {
  // The initialisation is positional, so the values must follow the member order of the struct;
  // swapped flags of the same type would still compile.
  return Permissions{m.view(),     m.control(), m.clipboard(), m.files(),   m.audio(), m.microphone(),
                     m.terminal(), m.tunnel(),  m.power(),     m.privacy(), m.record()};
}

}  // namespace kova_trust::grants
