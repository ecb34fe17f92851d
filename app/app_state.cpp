// app_state.cpp -- the single instance of the state record and the connection lock.
#include "app/app_state.h"

AppState appState;
std::mutex connLock;
