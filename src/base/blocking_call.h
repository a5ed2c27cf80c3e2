// A blocking call made for the window without freezing it.
#pragma once

#include <functional>

namespace orrenta {

// Runs `call` on a thread of its own while the UI thread keeps turning its event loop: the
// window repaints, timers and posted work run, and user input waits, so the caller's flow and
// its boxes keep their order. UI thread only.
//
// True once `call` has returned, its thread joined; an exception that `call` threw is thrown
// here. False when the application quits first (a stop signal, the last window closed): the
// caller then shows and changes nothing more, and the call's thread is left to end by itself,
// because waiting for it could hold the quit for as long as the call lasts. So `call` must own
// everything it touches (capture by value or by shared pointer) and end on its own.
bool call_keeping_window_alive(std::function<void()> call);

}  // namespace orrenta
