// How a task tells its session of something: the session hands the task a
// function that queues the event on the session's inbox, so the task needs
// to know only the events it reports. The function answers false once the
// session no longer takes events.
#pragma once

#include <functional>

namespace kova_session {

template <class Event>
using SessionPost = std::function<bool(Event)>;

}  // namespace kova_session
