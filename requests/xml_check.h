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

// Parses a whole text as Mini-XML's mxmlSAXLoadString does without a top node (sax may be
// null), but without the memory Mini-XML loses on a broken text whose first tag is an element:
// a text that does not open with a declaration, comment or doctype is parsed under a holder
// node, and taken when the holder ends up with one element and nothing but whitespace behind it.
mxml_node_t* LoadXmlText(const char* text, mxml_load_cb_t cb, mxml_sax_cb_t sax, void* data);
