// Queues a notice with a bare text code to the viewer; shared by the host
// event and inbox handlers of the loop.
#pragma once

#include <string>
#include <utility>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_session/loop/session.hpp"

namespace kova_session::detail {

inline void queue_notice(Session& s, kova::v1::NoticeLevel level, std::string code) {
  kova::v1::Notice n;
  n.set_level(level);
  kova::v1::LocalizedText t;
  t.set_code(std::move(code));
  n.set_text(std::move(t));
  kova::v1::HostMessage m;
  m.set_notice(std::move(n));
  s.queue(std::move(m));
}

}  // namespace kova_session::detail
