// headless.h -- what a front end without a display does with the window layer's headless
// backend: it runs the window thread's loop itself, takes the message boxes, answers the file
// dialogs and wakes its own loop from other threads.
//
// The window thread is the thread that called PlatformStartup. Controls are their mirrors alone;
// changes queued by other threads are applied when that thread turns its loop (HeadlessPump).
#pragma once

#include <functional>
#include <string>

#include "platform/window.h"

// One turn of the window thread's loop: waits up to timeoutMs (kWaitInfinite from
// platform/thread.h: without bound; a writable notice's time shortens it) for a wake, a queued
// change, a watched socket or room on a socket a writable notice waits for, then applies the
// queued changes, sends the notice of every watched socket that has data, and calls the writable
// notices that are due. Returns early when woken. Window thread.
void HeadlessPump(int timeoutMs);

// Wakes the window thread out of HeadlessPump. Any thread, and a signal handler: it only sets an
// event.
void HeadlessWake();

// Where message boxes go: called on the window thread with each box, which then counts as
// dismissed at once. An empty sink drops them.
using BoxSink = std::function<void(const MessageBoxRecord& box)>;
void HeadlessSetBoxSink(BoxSink sink);

// The answer of the next file dialog: the path as a person would have typed it (the default
// extension and the length limit apply as for a real dialog). With none queued, a dialog is
// cancelled. Window thread.
void HeadlessQueueFileAnswer(const std::string& path);
// The outcome of the latest file dialog.
FileDialogOutcome HeadlessLastFileDialog();
