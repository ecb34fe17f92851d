// xml_check.h -- what Mini-XML does not check itself: UTF-8, and its errors on this thread.
#pragma once

#include <mxml.h>

// True when the text is well-formed UTF-8.
bool IsValidUtf8(const char* text);

// Routes Mini-XML's error messages on the calling thread into the trace, and counts them.
// Mini-XML keeps its error callback per thread, so every thread calls this before it parses.
void WatchXmlErrors();
// Errors Mini-XML reported on this thread since WatchXmlErrors.
int XmlErrorCount();

// Parses a whole text as Mini-XML's mxmlLoadString does without a top node, to the same tree,
// or gives nullptr when the text is no document: not valid UTF-8, an error Mini-XML reports, an
// element left open, or more than whitespace behind the root element. The text is parsed under a
// holder node, which takes every node made with it: Mini-XML itself loses memory on some broken
// texts. Free the result with mxmlDelete.
mxml_node_t* LoadXmlText(const char* text, mxml_load_cb_t cb);
