// worker.h -- the connection worker: Start, Stop and the thread that owns the device connection.
#pragma once

// The Start button: starts a run of the worker. Window thread.
void OpenConnect();
// The Stop button, and the closing of the window: ends the run and waits for its thread, which
// never takes longer than one of the worker's waits. Window thread.
void CloseConnect();
// The worker's thread procedure: sets the connection up, then accepts, receives and waits until
// it is asked to stop; it ends at once when the set-up leaves it no socket (a connect or TLS
// set-up that failed or was stopped, a port that cannot be bound).
void ConnectThreadProc();
