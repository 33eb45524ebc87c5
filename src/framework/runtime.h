#pragma once
// Threads of the desktop layer: the GTK main loop and the task runtime.
//
// The main loop owns windows, menus and the webview. Other threads reach it
// with `on_main`. Tasks run on an Asio thread pool (`spawn`); work that waits on
// files, devices or the network runs on a separate blocking pool
// (`spawn_blocking`), so it never starves the task pool. Fetches that the page
// asks for in numbers (key pictures) run on the network lane (`spawn_network`):
// a few threads with a queue of their own, so that however many of them wait on
// a slow network, a device or dialog never waits behind them. Fetches nobody
// waits for (a picture's refresh) take turns on one of the lane's threads
// (`spawn_network_background`), so that they never hold up the pictures the
// page is waiting for.

#include <cstddef>
#include <functional>

namespace asio {
class thread_pool;
}

namespace framework {

// Work for another thread; move-only, so it can carry an Invoke.
using Task = std::move_only_function<void()>;

// Runs `fn` on the main loop's thread: at once when called there, otherwise
// queued to the default main context.
void on_main(Task fn);
// Queues `fn` to the main loop even when called on the main thread.
void post_main(Task fn);
// Whether the caller is the thread that runs the main loop (the thread that
// first used the framework, normally main()).
bool is_main_thread();

// Runs `fn` as a task on the process-wide task pool (created on first use).
void spawn(Task fn);
// Runs `fn` on the process-wide blocking pool (created on first use).
void spawn_blocking(Task fn);
// Runs `fn` on the process-wide network lane (created on first use): at most
// kNetworkLaneThreads at once, the rest queued in order.
inline constexpr unsigned kNetworkLaneThreads = 4;
void spawn_network(Task fn);
// Runs `fn` on the network lane once every earlier background fetch has ended:
// background fetches hold at most one of the lane's threads.
void spawn_network_background(Task fn);

// The pools themselves, for code that wants Asio timers or strands.
asio::thread_pool& task_pool();
asio::thread_pool& blocking_pool();
asio::thread_pool& network_pool();

}  // namespace framework
