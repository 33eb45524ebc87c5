/*
 * Runs work either on the GTK main loop or on one of three Asio pools, each created on first use.
 * Main-loop work becomes a one-shot idle source on the default main context, and pool work is
 * posted straight to its pool. Every task is first wrapped by guarded, so an exception is logged
 * instead of leaving its thread. mark_main_thread records the main thread once; until then,
 * whichever thread owns the default main context counts as the main thread.
 */
#include "framework/runtime.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "base/guard.h"

namespace framework {

namespace {

// A default-constructed id means the thread is not marked yet, and is_main_thread then falls back
// to asking GLib.
std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
  (*static_cast<Task*>(data))();
  // Returning G_SOURCE_REMOVE makes the idle source fire only once; GLib then calls destroy_fn on
  // the heap Task handed over in post_main.
  return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<Task*>(data); }

constexpr std::string_view kLog = "corvane_lib::framework";

// A task that throws must not take the pool's thread (and the process) down: it is logged.
Task guarded(Task fn) {
  return [fn = std::move(fn)]() mutable { base::guarded(kLog, "a task", fn); };
}

}  // namespace

namespace detail {
void mark_main_thread() {
  std::thread::id none{};
  // The exchange succeeds only while the id is still empty, so the first caller is recorded and
  // later calls change nothing.
  g_main_thread.compare_exchange_strong(none, std::this_thread::get_id());
}
}  // namespace detail

bool is_main_thread() {
  auto id = g_main_thread.load();
  if (id == std::thread::id{}) return g_main_context_is_owner(g_main_context_default());
  return id == std::this_thread::get_id();
}

void post_main(Task fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new Task(guarded(std::move(fn))), destroy_fn);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void on_main(Task fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  post_main(std::move(fn));
}

asio::thread_pool& task_pool() {
  // Leaked on purpose: exit never waits for running tasks.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}

asio::thread_pool& network_pool() {
  static auto* pool = new asio::thread_pool(kNetworkLaneThreads);
  return *pool;
}

void spawn(Task fn) { asio::post(task_pool(), guarded(std::move(fn))); }

void spawn_blocking(Task fn) { asio::post(blocking_pool(), guarded(std::move(fn))); }

void spawn_network(Task fn) { asio::post(network_pool(), guarded(std::move(fn))); }

void spawn_network_background(Task fn) {
  using Strand = asio::strand<asio::thread_pool::executor_type>;
  // One strand over the network pool runs background fetches one after another, so at most one of
  // the lane's threads is busy with them at any time.
  static auto* turns = new Strand(asio::make_strand(network_pool().get_executor()));
  asio::post(*turns, guarded(std::move(fn)));
}

}  // namespace framework
