// The in-process task queue and its one worker thread.
//
// enqueue() may be called from any thread; tasks run strictly one at a time, in queue order
// (urgent ones first), on the thread named "tarnwick-worker". Nothing of the queue survives
// the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tarnwick {

using TaskFunction = std::function<void(const std::string&)>;

// Appends `func(arg)` to the queue and returns at once; never blocks, never fails for room.
// `name` is the task's name as the failure log line shows it ("process_video").
void enqueue(std::string name, TaskFunction func, std::string arg);

// Like enqueue, unless a task of this name and argument is already waiting (not yet started):
// then nothing is added and false comes back. For tasks that read their inputs when they start,
// such as a re-render of a clip's latest times, one waiting copy does the work of many.
bool enqueue_unless_waiting(std::string name, TaskFunction func, std::string arg);

// Like enqueue_unless_waiting, but the task waits ahead of every task not queued this way (after
// those that were): work a user is waiting to see, such as a re-render they asked for, goes
// before whole-video processing.
bool enqueue_urgent_unless_waiting(std::string name, TaskFunction func, std::string arg);

// For a long task, between two pieces of its work (a window of transcription, a clip): on the
// worker thread, runs every urgent task waiting now, one after another, and returns the seconds
// they took, after which the caller carries on where it was. One worker, one task at a time:
// the caller waits meanwhile. Returns 0 at once on any other thread and inside an urgent task.
double run_waiting_urgent_tasks();

// True when a task is running or waiting: a task queued now would not start at once.
bool worker_busy();

// Removes every task named `name` with argument `arg` that is still waiting (not the one
// running). Returns how many were removed.
size_t remove_waiting(const std::string& name, const std::string& arg);

// Starts the worker thread unless it is already running. Calling it again is harmless.
void start_worker();

// Blocks until no task is queued or running. The program never needs it (it exits without
// waiting); an embedding that ends normally, such as a test, must call it first, or a task still
// running would touch objects that the exit is destroying.
void wait_until_idle();

}  // namespace tarnwick
