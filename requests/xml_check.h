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
// null), to the same tree, but without the memory Mini-XML loses on some broken texts: the text
// is parsed under a holder node, which takes every node made with it. Stricter in one way: a
// root element may be followed by whitespace only, and an element left open is no document.
mxml_node_t* LoadXmlText(const char* text, mxml_load_cb_t cb, mxml_sax_cb_t sax, void* data);
