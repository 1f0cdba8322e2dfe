// Hand-off to the GUI thread (the thread that runs the GTK main loop).
#pragma once

#include <functional>

namespace qarn::shell {

// Queues fn to run on the GUI thread after everything queued before it, in
// posting order, even when called from the GUI thread itself. Any thread;
// never blocks.
void post_gui(std::function<void()> fn);

} // namespace qarn::shell
