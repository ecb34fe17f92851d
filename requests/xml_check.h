// xml_check.h -- what Mini-XML does not check itself: UTF-8, and its errors on this thread.
#pragma once

// True when the text is well-formed UTF-8.
bool IsValidUtf8(const char* text);

// Routes Mini-XML's error messages on the calling thread into the trace, and counts them.
// Mini-XML keeps its error callback per thread, so every thread calls this before it parses.
void WatchXmlErrors();
// Errors Mini-XML reported on this thread since WatchXmlErrors.
int XmlErrorCount();
