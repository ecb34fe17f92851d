// response.h -- the device's documents: shown in the response pane, kept, and saved to a file.
#pragma once

#include <mxml.h>

#include <cstddef>
#include <string>

// Parses a received message and, when it is a well-formed document in valid UTF-8, keeps it as
// the last response and shows it re-indented in the response pane: LoadResponse and then
// ShowLastResponse. The console itself does not call it: the worker's cut step (CutMessages)
// calls LoadResponse for each message and ShowLastResponse once for those one read brought
// (below). The tests and the fuzz target call it, on their own thread with connLock held, to
// hand it a message as the worker would. The text is only read during the call.
void InterpretXML(const char* text);

// The same in two steps, for the messages that one read brings: each is parsed and kept, and
// the pane then shows only the newest, since the others would stand in it for no time at all.
// LoadResponse is true when the message became the last response. Worker thread, connLock held.
bool LoadResponse(const char* text);
void ShowLastResponse();

// Mini-XML's whitespace callback for writing responses: a line break before every opening tag
// but the document's first, and after every closing tag; nothing else.
const char* XmlWhitespaceCallback(mxml_node_t* node, int where);

// Converts UTF-8 to Windows-1251 for display. dest must hold the source's length plus one byte:
// the output is never longer, so dest may also be source itself. Characters of three or four
// bytes are left out. Of the two-byte characters, U+0080 to U+00FF come out as the byte of the
// same value (U+00C0 as 0xC0, which the code page reads as a Cyrillic letter); any other that
// the code page lacks shows as '?'.
void Utf8ToCp1251(const char* source, char* dest);

// The Save button: writes the last response to a file the user picks. Window thread.
void SaveResponse();

// A received message as Save writes it, for a front end that keeps every document: the
// re-indented UTF-8 text in *written. False when the message is not a document that InterpretXML
// would keep, or when no memory could be had for its text: *noMemory (where given) tells which.
// Any thread.
bool DocumentForSave(const char* text, std::string* written, bool* noMemory = nullptr);

// Writes a text whole to path as Save does, replacing the file. On OpenFailed, *openError holds
// the system's code.
enum class SaveOutcome { Written, OpenFailed, WriteFailed };
SaveOutcome WriteSavedFile(const std::string& path, const char* text, size_t length, int* openError);
