// dispatch.h -- sending a request slot's file, stamped with the current time.
#pragma once

#include <mxml.h>

// A slot's Send button: reads the slot's file, writes the local time into the "TD" elements
// directly below "REQUEST", and sends the document with its zero byte. slot 0 to 7. Window
// thread; reports its failures itself.
void SendRequest(int slot);

// A request text as a tree, every run of text between tags one opaque node; nullptr when the
// text is no document (see LoadXmlText). Free with mxmlDelete.
mxml_node_t* ParseRequest(const char* text);

// Appends the current local time to every "TD" element that the walk from "REQUEST" visits: its
// children when its content begins with text, else "REQUEST" and its following siblings.
void StampRequest(mxml_node_t* top);

// The stamp of a moment: "HHMM DDMMYY", each field two digits, the year modulo 100.
void FormatStamp(unsigned hour, unsigned minute, unsigned day, unsigned month, unsigned year,
                 char* out, int size);
