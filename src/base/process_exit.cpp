/*
 * Ends the process through _exit after flushing the C++ streams and all C streams, unless a test
 * has installed a hook in place of exiting.
 */
#include "base/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace orrenta {

namespace {
std::function<void(int)>& hook() {
    static std::function<void(int)> h;
    return h;
}
}  // namespace

void set_end_process_hook_for_testing(std::function<void(int)> h) { hook() = std::move(h); }

void end_process(int status) {
    if (hook()) {
        hook()(status);
        return;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace orrenta
