#pragma once

#include <memory>

#include "platform/watcher.hpp"
#include "tracking/daemon_state.hpp"

namespace tq {

// The watcher's callback: turns each delivery into dirty paths of the roots
// concerned, or flags the roots when changes may have been lost.
// Runs on the watcher's thread; takes the state lock for the whole delivery.
void on_watch_event(DaemonState& state, WatchDelivery delivery);

// Adds the event's paths to every record whose root is a leading part of them,
// each relative to its own root; the root itself and the top-level .git and
// .tq entries are never recorded. Needs the state lock held (the data proves it).
void record_event_paths(StateData& data, const WatchEvent& event);

}  // namespace tq
