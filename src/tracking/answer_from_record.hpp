#pragma once

#include <functional>

#include "asio/awaitable.hpp"
#include "tracking/commands.hpp"
#include "tracking/daemon_state.hpp"

namespace tq {

class WatcherHandle;

// How the root's record stood once the root's registration was complete.
enum class Registration {
    NewRecord,      // made by this registration, under a new watch generation
    WatchRestored,  // a lost root's watch is back, under a new watch generation
    Unchanged,      // another registration came first, or the root was lost again meanwhile
    // The watcher's thread ended and no new watcher is in place yet: the
    // root, marked lost, waits for the registration every root gets then.
    AwaitingWatcher,
};

// What the commands that answer from a root's record make of it, each called
// under the state lock. Each notes the root as asked for where it should.
struct RecordAnswers {
    // A record that needs no registration.
    std::function<CommandAnswer(StateData&, RepoState&)> known;
    // The record once the root is registered.
    std::function<CommandAnswer(StateData&, RepoState&, Registration)> registered;
};

// Answers from the record of `root` once every change completed before the
// call has reached it, registering the root first when it is new or its
// watch was lost. A coroutine, run on the connection's executor; never
// called with the state lock held. A failed registration is answered as a
// watch failure, but for one the end of the watcher's thread explains: a
// registration the next watcher makes instead, or the query's own on it
// when it is in place by then.
asio::awaitable<CommandAnswer> answer_from_record(const NativePath& root, DaemonState& state, WatcherHandle& watcher,
                                                  RecordAnswers answers);

}  // namespace tq
