// dispatch.h -- sending a request slot's file, stamped with the current time.
#pragma once

// A slot's Send button: reads the slot's file, writes the local time into the "TD" elements
// directly below "REQUEST", and sends the document with its zero byte. slot 0 to 7. Window
// thread; reports its failures itself.
void SendRequest(int slot);

// The stamp of a moment: "HHMM DDMMYY", each field two digits, the year modulo 100.
void FormatStamp(unsigned hour, unsigned minute, unsigned day, unsigned month, unsigned year,
                 char* out, int size);
