// Ending the process: flush output, then leave without static destructors, so background
// threads blocked in a request can neither delay the exit nor touch destroyed objects.
#pragma once

#include <functional>

namespace orrenta {

// Ends the process with `status`. With a hook installed (tests) the hook is called instead
// and end_process returns; callers then stop what they were doing.
void end_process(int status);

void set_end_process_hook_for_testing(std::function<void(int)> hook);

}  // namespace orrenta
