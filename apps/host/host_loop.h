// HostLoop: the host thread's message loop, and how other threads hand it work.
//
// On Linux it is the platform runtime's queue of the thread (the library's
// copy, libVEQPlatform.so), so the phone's tick runs there too. On Windows it
// is a plain GetMessage/DispatchMessage loop, as a Windows host runs one: the
// phone's timers arrive as window-less WM_TIMER messages that dispatching
// hands to their procedures, and the host's tasks go to a message-only window
// of its own, so that they also run when the library pumps the queue (while
// Destroy waits for its threads).
//
// Threads: Open, Run, Drain and Quit are called on the host thread; Post from
// any thread. The loop is never freed: a late poster finds it still there.
#pragma once

namespace veq::host {

struct HostLoop;

// The calling thread's loop, made on the first call; null on failure.
HostLoop* OpenHostLoop();

// Queues task(argument) to run on the loop's thread. False when it cannot be
// queued (the task will not run).
bool PostHostTask(HostLoop* loop, void (*task)(void*), void* argument);

// Dispatches messages until QuitHostLoop.
void RunHostLoop();

// Dispatches what is queued now, without waiting; a quit is dropped.
void DrainHostLoop();

// Makes RunHostLoop return once the message is reached.
void QuitHostLoop();

}  // namespace veq::host
