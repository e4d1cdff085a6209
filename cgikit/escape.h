// Escaping helpers for values written into pages, one per context.
#pragma once

#include <string>
#include <string_view>

// Element text: &, <, > as character references.
std::string hText(std::string_view s);
// Quoted attribute value (either quote): &, <, >, " and ' as references.
std::string hAttr(std::string_view s);
// JavaScript string inside an attribute (window.status=('...')): both quotes
// become backquotes (exchangeQuot) and &, <, > are written as references, so
// the browser's entity decoding cannot end the string.
std::string hJsAttr(std::string_view s);
// Unquoted attribute value such as a width or a colour: only bytes that
// cannot end the attribute are kept ([0-9A-Za-z#%.,_-]).
std::string hBare(std::string_view s);
