// slots.h -- the eight request slots and the three credential slots, filled through the open
// dialog.
#pragma once

#include <cstdint>

#include "platform/files.h"

// A request slot's Select button: chooses its file, labels the button with the file's name and
// shows the slot's Send button. slot 0 to 7. Window thread.
void SelectRequestFile(int slot);

// A credential slot's Select button: kind 0 the private key, 1 the own certificate, 2 the CA
// certificate. Window thread; takes connLock only to replace the path.
void SelectSslFile(int kind);

// Opens a chosen or stored file for reading and checks its size, reporting a failure with its
// trace and box as the slots and the request dispatch do. Returns the file and its size, or
// kNoFile.
FileHandle OpenCheckedFile(const char* path, uint64_t* size);
