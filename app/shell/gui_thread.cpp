#include "shell/gui_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace qarn::shell {
namespace {

// One FIFO and at most one idle source: posting stays cheap at high rates
// (channel messages), and a batch runs in one main-loop turn.
struct GuiQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool scheduled = false;
};

GuiQueue& queue() {
    static GuiQueue* q = new GuiQueue; // never destroyed: posts may race _exit
    return *q;
}

gboolean drain(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue().mutex);
        batch.swap(queue().items);
        queue().scheduled = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
}

} // namespace

void post_gui(std::function<void()> fn) {
    GuiQueue& q = queue();
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) {
        q.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

} // namespace qarn::shell
